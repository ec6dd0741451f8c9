#pragma once
// The page's table of hostile calls, for the burst tests: hostileRows(commands)
// gives, for each command ({name: [its keys]}), every hostile value in each of
// its keys (the others "burst"), each key left out, and the whole payload
// hostile, as [command, args] pairs.
#include <string>

namespace korv::test {

inline const std::string kHostileRowsJs = R"JS(
  const hostileValues = [
    null, true, false, 0, -1, 1.5, 1e308, "", " ", ".", "..", "../../../etc/passwd", "/", "/proc/self/fd/0",
    "a/b", "a\u0000b", "\ud800", "\udc00x\ud800", "\u{1F600}", "\u2028\u2029", "-rf", "--help", "%s%n%x",
    "x".repeat(4096), "\u00e9".repeat(40000), "y".repeat(70000), [], [1, "a"], {}, {"a": {"b": [null]}},
    "C:\\Windows", "~", "$HOME", "`id`", "\n\r\t",
  ];
  const hostileRows = (commands) => {
    const out = [];
    for (const [command, keys] of Object.entries(commands)) {
      for (const key of keys) {
        for (const value of hostileValues) {
          const args = {};
          for (const other of keys) args[other] = "burst";
          args[key] = value;
          out.push([command, args]);
        }
        const missing = {};
        for (const other of keys) if (other !== key) missing[other] = "burst";
        out.push([command, missing]);
      }
      for (const whole of [undefined, null, "text", [1, 2], new Uint8Array([0, 255, 1])]) out.push([command, whole]);
    }
    return out;
  };
)JS";

}  // namespace korv::test
