#pragma once
// Where a program that this one runs may come from. A program found by its
// name, or in a place the surroundings name, runs as this user with this
// user's data: it is run only from where no user other than root and this
// one could have put it, or put something in its place.
//
// The path is walked from "/" a part at a time, every link followed by hand
// (at most 40): each folder on the way and the file at the end root's or
// this user's and writable by no one else. A sticky folder that others may
// write (the temporary folder) may lie on the way when the entry below it is
// root's or ours, since no one else can then rename or remove that entry; the
// program's own folder may not be one. A search path is taken only in its
// absolute entries: an empty, "." or relative one names the working folder,
// which may be anyone's.
//
// Each judgement comes before anything runs the program, a "--version"
// check included, and a candidate passed over says why.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::programs {

struct Judgement {
  enum Kind {
    Trusted,
    Missing,        // nothing there (or a folder on the way missing): nothing to pass over
    Refused,        // something there that may not be run from there
    NotExecutable,  // a regular file in a trusted place, without the right to run it
  } kind = Missing;
  // Why not, for every kind but Trusted. Of the item judged it says "it";
  // of another item on the way, its path.
  std::string reason;
  bool trusted() const { return kind == Trusted; }
};

// An executable regular file at `path`, under the rule above.
Judgement judge_program(const std::filesystem::path& path);
// A folder at `path`, under the same rule (for a folder a program is put in).
Judgement judge_folder(const std::filesystem::path& path);

// What a search of a search path found.
struct Lookup {
  std::optional<std::filesystem::path> found;
  // "{candidate}: {reason}" for each candidate refused, and each entry that
  // is not absolute, in the order of the search path.
  std::vector<std::string> passed_over;
  // The system's reason for nothing found, as execvp gives it: EACCES when
  // a candidate lacks the right to run, else ENOENT.
  int error = 0;
  // The candidates passed over as one text ("" when none was), for answers
  // and log lines: "passed over {a}; {b}".
  std::string passed_over_text() const;
};

// `name` (no "/" in it) below each entry of `search_path` (split at ":"), in
// order; an entry that is not absolute gives a relative path.
std::vector<std::filesystem::path> path_candidates(std::string_view name, std::string_view search_path);
// Why a search passes `candidate` over, judged `judged`, in the words of
// Lookup::passed_over: a relative one that holds something names the working
// folder (one that holds nothing is no candidate), one refused says why;
// nothing for the rest.
std::optional<std::string> passed_over_reason(const std::filesystem::path& candidate, const Judgement& judged);

// Whether this process has yet to tell `text` of `program` on standard
// error: a search's passed-over line is told once per program and run, not
// at every run of the program (git and python3 run often).
bool not_told_yet(std::string_view program, std::string_view text);

// `name` (no "/" in it) in the first absolute entry of `search_path` (split at
// ":") where it is a trusted program.
Lookup find_on_path(std::string_view name, std::string_view search_path);

// The search path of this process: PATH, else (unset or empty) "/bin:/usr/bin".
std::string process_search_path();

// The search path a child is given: the entries of `search_path` that are
// absolute and name a folder judge_folder trusts, each once, in order, so
// that the child's own look-ups (a script's "#!/usr/bin/env node", npx's
// node) find nothing another user placed. "/bin:/usr/bin" when no entry is
// left (an empty PATH would name the working folder).
std::string judged_search_path(std::string_view search_path);

}  // namespace korv::programs
