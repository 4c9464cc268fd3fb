// vekarctl --json: one JSON object per result on stdout and nothing else
// there, the common keys first, each subcommand's values, and strings
// escaped so that any argument survives the trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl_run.h"
#include "json.h"
#include "json_reader.h"

namespace {

using ctl_test::contains;
using ctl_test::Output;
using json_test::Value;

// The one object a run printed; a failure when stdout is anything else.
Value only_object(const Output& r) {
  std::vector<Value> objects;
  std::string error;
  EXPECT_TRUE(json_test::read_lines(r.out, &objects, &error)) << error;
  EXPECT_EQ(objects.size(), 1u) << r.out;
  return objects.empty() ? Value{} : objects[0];
}

// The common keys, first and in this order, of the right kinds, and
// consistent with the exit status.
void expect_common_keys(const Value& v, const std::string& command, int exit) {
  const std::vector<std::pair<const char*, Value::Kind>> common = {
      {"command", Value::kString}, {"ok", Value::kBool},       {"exit", Value::kNumber},  {"result", Value::kNumber},
      {"errno", Value::kNumber},   {"message", Value::kString}, {"routine", Value::kString}};
  ASSERT_GE(v.members.size(), common.size());
  for (size_t i = 0; i < common.size(); ++i) {
    EXPECT_EQ(v.members[i].first, common[i].first);
    EXPECT_EQ(v.members[i].second.kind, common[i].second) << common[i].first;
  }
  EXPECT_EQ(v["command"].text, command);
  EXPECT_EQ(v["ok"].boolean, exit == 0);
  EXPECT_EQ(v["exit"].number, exit);
  if (exit == 0) {
    EXPECT_EQ(v["errno"].number, 0);
    EXPECT_EQ(v["message"].text, "");
    EXPECT_EQ(v["routine"].text, "");
  } else {
    EXPECT_NE(v["message"].text, "");
  }
}

TEST(VekarctlJson, WriterEscapesAndKeepsOnlyValidUtf8) {
  struct Case {
    std::string in;
    std::string json;     // as written
    std::string decoded;  // as a JSON reader reads it back
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\"", "q\"b\\s/"},
      {"\n\t\r", "\"\\n\\t\\r\"", "\n\t\r"},
      {std::string("a\0b\x01\x1f\x7f", 6), "\"a\\u0000b\\u0001\\u001f\\u007f\"", std::string("a\0b\x01\x1f\x7f", 6)},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},                                    // 2, 3 and 4 bytes
      {"\xFF", "\"\\ufffd\"", fffd},                                                // not a lead byte
      {"a\xC3", "\"a\\ufffd\"", "a" + fffd},                                        // cut short
      {"\xC0\xAF", "\"\\ufffd\\ufffd\"", fffd + fffd},                              // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"", fffd + fffd + fffd},            // a surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", "\"\\ufffd\\ufffd\"", fffd + fffd},
  };
  for (const Case& c : cases) {
    const std::string json = vekarctl::json_string(c.in);
    EXPECT_EQ(json, c.json);
    Value v;
    std::string error;
    json_test::Reader reader(json);
    ASSERT_TRUE(reader.read(&v, &error)) << error << ": " << json;
    EXPECT_EQ(v.text, c.decoded);
  }
  vekarctl::JsonObject o;
  o.add("n", -5);
  o.add("b", false);
  o.add("s", "x");
  o.add("n", 7);  // replaces, keeping its place
  EXPECT_EQ(o.str(), "{\"n\":7,\"b\":false,\"s\":\"x\"}");
}

TEST(VekarctlJson, EachSubcommandPrintsOneObjectWithItsValues) {
  auto ctl = [](const std::string& args) { return ctl_test::ctl_under_emu("json-state", args); };

  Output r = ctl("--json health 5");
  EXPECT_EQ(r.status, 0) << r.err;
  Value v = only_object(r);
  expect_common_keys(v, "health", 0);
  EXPECT_EQ(v["check"].number, 5);
  EXPECT_EQ(v["status"].text.size(), 120u);
  EXPECT_EQ(v["status"].text.substr(0, 8), "05000000");

  r = ctl("send sp_echo 48656c6c6f --json");  // the flag after the subcommand
  v = only_object(r);
  expect_common_keys(v, "send", 0);
  EXPECT_EQ(v["channel"].text, "sp_echo");
  EXPECT_EQ(v["request"].text, "48656c6c6f");
  EXPECT_EQ(v["response"].text, "48656c6c6f");

  v = only_object(ctl("--json sysdata read 2 16"));
  expect_common_keys(v, "sysdata read", 0);
  EXPECT_EQ(v["data"].text, "56454b41522d454d552d434849503031");  // "VEKAR-EMU-CHIP01"

  v = only_object(ctl("--json event query pil-called"));
  expect_common_keys(v, "event query", 0);
  EXPECT_EQ(v["event"].number, 0);
  EXPECT_EQ(v["name"].text, "pil-called");
  EXPECT_TRUE(v["signalled"].boolean);

  v = only_object(ctl("--json dma-echo 5000"));
  expect_common_keys(v, "dma-echo", 0);
  EXPECT_EQ(v["size"].number, 5000);
  EXPECT_GE(v["fd"].number, 0);
  EXPECT_TRUE(v["echoed"].boolean);
  EXPECT_EQ(v["changed"].number, 0);
  EXPECT_EQ(v["buffer"].text.substr(0, 8), "01080f16");

  v = only_object(ctl("--json elf /vendor/firmware_mnt/image/sampleapp1.sig"));
  expect_common_keys(v, "elf", 0);
  EXPECT_EQ(v["phnum"].number, 6);
  EXPECT_FALSE(v["double_signed"].boolean);
  // The label field, the hashes of the headers, code, read-only data and
  // data segments, and the signature trailer.
  EXPECT_EQ(v["hash_segment_size"].number, 32 + 4 * 32 + 68);

  // A library failure: the errno, its text and the routine.
  r = ctl("--json iar state");
  EXPECT_EQ(r.status, 1);
  v = only_object(r);
  expect_common_keys(v, "iar state", 1);
  EXPECT_EQ(v["result"].number, -2);
  EXPECT_EQ(v["errno"].number, 2);
  EXPECT_EQ(v["message"].text, "no IAR state file: IAR was never activated on this side (vekarctl iar activate)");
  EXPECT_EQ(v["routine"].text, "iar_db_get_iar_state");

  r = ctl("--json iar activate");
  v = only_object(r);
  expect_common_keys(v, "iar activate", 0);
  EXPECT_EQ(v["apps"].number, 0);
  v = only_object(ctl("--json iar state"));
  expect_common_keys(v, "iar state", 0);
  EXPECT_EQ(v["state"].number, 3);
  EXPECT_TRUE(v["activated"].boolean);
  v = only_object(ctl("--json iar record tevo1t"));
  expect_common_keys(v, "iar record", 0);
  EXPECT_EQ(v["cmac"].text.size(), 32u);
  EXPECT_EQ(v["hash"].text.size(), 64u);

  // Usage errors: an object too, with the usage on stderr only.
  r = ctl("--json health five");
  EXPECT_EQ(r.status, 2);
  v = only_object(r);
  expect_common_keys(v, "health", 2);
  EXPECT_EQ(v["errno"].number, 22);
  EXPECT_TRUE(contains(v["message"].text, "'five'")) << v["message"].text;
  EXPECT_TRUE(contains(r.err, "usage: vekarctl health CHECK")) << r.err;
  r = ctl("--json no-such-command");
  v = only_object(r);
  expect_common_keys(v, "", 2);
  EXPECT_TRUE(contains(v["message"].text, "no-such-command"));
}

// Arguments with quotes, backslashes, control characters and a byte that is
// not UTF-8 come back as the same text (the byte as U+FFFD).
TEST(VekarctlJson, ArgumentsSurviveEscaping) {
  Output r = ctl_test::ctl_without_emu("--json send \"$(printf 'q\\042b\\134s\\001\\377')\" 01");
  EXPECT_EQ(r.status, 1) << r.err;
  Value v = only_object(r);
  expect_common_keys(v, "send", 1);
  EXPECT_EQ(v["channel"].text, "q\"b\\s\x01\xEF\xBF\xBD");
  EXPECT_EQ(v["message"].text, "cannot register a client on q\"b\\s\x01\xEF\xBF\xBD");
  EXPECT_EQ(v["routine"].text, "vekar_register_client");
}

}  // namespace
