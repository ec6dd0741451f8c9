'use strict';
// JSON files the stand-in's handlers keep their records in.
const fs = require('fs');
const path = require('path');

// The file's value, or `fallback` when it is missing or unreadable.
function readJson(file, fallback) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    return fallback;
  }
}

// Writes the value, making the file's folders.
function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2));
}

module.exports = { readJson, writeJson };
