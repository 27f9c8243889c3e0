// Every line `info --json` writes, for the fixtures of every kind and for a
// failed input, validates against the schema the README documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

// The README's schema block, and a validator of the keywords it uses (no
// JSON Schema package is part of the test machine). Unknown keywords fail,
// so the schema cannot silently say more than is checked.
const char* kValidator = R"PY(
import json, sys
readme = open(sys.argv[1]).read()
block = readme.split("<!-- info-schema -->", 1)[1].split("```json", 1)[1].split("```", 1)[0]
schema = json.loads(block)
KINDS = {"object": dict, "array": list, "string": str, "null": type(None), "boolean": bool}
def is_type(value, name):
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, KINDS[name])
def check(value, s, at):
    known = {"oneOf", "type", "required", "additionalProperties", "properties", "items",
             "minItems", "maxItems", "minimum", "enum"}
    for key in s:
        if key not in known:
            raise SystemExit("schema keyword not checked: " + key)
    errors = []
    if "oneOf" in s:
        matched = [i for i, one in enumerate(s["oneOf"]) if not check(value, one, at)]
        if len(matched) != 1:
            errors.append("%s matches %d of oneOf" % (at, len(matched)))
    if "type" in s:
        names = s["type"] if isinstance(s["type"], list) else [s["type"]]
        if not any(is_type(value, n) for n in names):
            return ["%s is not %s" % (at, names)]
    if "enum" in s and value not in s["enum"]:
        errors.append("%s not in enum" % at)
    if "minimum" in s and is_type(value, "number") and value < s["minimum"]:
        errors.append("%s below minimum" % at)
    if isinstance(value, dict):
        for key in s.get("required", []):
            if key not in value:
                errors.append("%s lacks %s" % (at, key))
        props = s.get("properties", {})
        for key, item in value.items():
            if key in props:
                errors += check(item, props[key], at + "." + key)
            elif s.get("additionalProperties") is False:
                errors.append("%s has unknown key %s" % (at, key))
            elif isinstance(s.get("additionalProperties"), dict):
                errors += check(item, s["additionalProperties"], at + "." + key)
    if isinstance(value, list):
        if len(value) < s.get("minItems", 0) or len(value) > s.get("maxItems", len(value)):
            errors.append("%s has %d items" % (at, len(value)))
        for i, item in enumerate(value):
            if "items" in s:
                errors += check(item, s["items"], "%s[%d]" % (at, i))
    return errors
failed = 0
for n, line in enumerate(sys.stdin):
    errors = check(json.loads(line), schema, "line %d" % (n + 1))
    for e in errors:
        print(e)
    failed += bool(errors)
print("%d lines, %d invalid" % (n + 1, failed))
sys.exit(1 if failed else 0)
)PY";

// Runs the Python script on the given lines, fed through standard input, with the README as its
// sys.argv[1]. The status is 0 when each line fits the schema and 1 otherwise, while out holds the
// errors and then a count such as "9 lines, 0 invalid". A Python exception or an unchecked schema
// keyword also ends in status 1, with its message in err. There must be at least one line, since
// the final count reads the loop's n.
RunResult validate(const std::string& lines) {
  TempDir dir;
  write_bytes(dir.file("lines.json"), Bytes(lines.begin(), lines.end()));
  RunOptions options;
  options.stdin_path = dir.file("lines.json");
  return run_program("/usr/bin/python3",
                     {"-c", kValidator, std::string(ZOVA_SOURCE_DIR) + "/README.md"}, options);
}

TEST(ToolInfoSchema, EveryLineOfInfoValidatesAndTheValidatorCatchesFaults) {
  if (!program_exists("python3")) GTEST_SKIP() << "python3 is not on PATH";
  // Tags of every tagger, covers, 1 to 8 channels, a refused file, a missing one.
  std::vector<std::string> args = {"info", "--json"};
  // The order matters: the first output line is reused below as the good line, so the first input
  // must be a playable file that carries tags.
  for (const char* name :
       {"container/tags_mutagen.m4a", "container/tags_ffmpeg_keys.m4a", "container/deep24.m4a",
        "tool/cover_png.m4a", "tool/s16_stereo.m4a", "multichannel/m6_s24_44k_music.m4a",
        "multichannel/m3_s16_44k_music.m4a", "tool/no-such.m4a"})
    args.push_back(fixture_path(name));
  args.push_back(std::string(ZOVA_SOURCE_DIR) + "/README.md");  // not an M4A file
  const RunResult info = run_tool(args);
  // Two inputs fail, the missing file and the README, so the status is 1 although each input still
  // has its line in out.
  EXPECT_EQ(info.status, 1);
  const RunResult checked = validate(info.out);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The count shows that no input was left out. The arguments are "info", "--json", eight fixtures
  // and the README, 11 in all, so 11 - 2 = 9 lines are expected.
  EXPECT_NE(checked.out.find(std::to_string(args.size() - 2) + " lines, 0 invalid"),
            std::string::npos)
      << checked.out;
  // Lines the schema must turn down, so that the check above can fail.
  const char* faults[] = {
      R"({"file": "a", "error": 3})",
      R"({"file": "a", "error": "x", "channels": 2})",
      R"({"file": "a"})",
  };
  // The first line gives the error a number, the second mixes an error with a key of a
  // description, and the third has neither. All three parse as JSON and the schema itself passed
  // above, so status 1 comes from the schema's rules.
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    EXPECT_EQ(validate(std::string(fault) + "\n").status, 1);
  }
  // A good line with one key changed in turn.
  const std::string good = info.out.substr(0, info.out.find('\n'));
  // Each replacement puts a bad value before the old one, which then follows under a spare key:
  // "channels": 2 becomes "channels": "2", "x": 2. For the bit rate just a minus sign is put in
  // front of the number. The tags case adds an empty list and a comma, so the line needs at least
  // one real tag after it to stay valid JSON.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"channels\": ", "\"channels\": \"2\", \"x\": "},
           {"\"layout\": ", "\"layout\": 5, \"y\": "},
           {"\"tags_by_name\": {", "\"tags_by_name\": {\"A\": [], "},
           {"\"bit_rate\": ", "\"bit_rate\": -"}}) {
    SCOPED_TRACE(to);
    std::string line = good;
    const size_t at = line.find(from);
    // Stops before the replace, which would throw for npos, and shows when a key was renamed in
    // the output.
    ASSERT_NE(at, std::string::npos) << line;
    line.replace(at, from.size(), to);
    EXPECT_EQ(validate(line + "\n").status, 1) << line;
  }
}

}  // namespace
