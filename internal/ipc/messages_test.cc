/*
 * Pins the JSON form of the pipe's records. The golden tests build records, compare their compact
 * JSON with a literal text, then decode that text and compare the outcome with the record, so a
 * changed key, a changed order or a fault in one direction shows up. The other tests check that
 * settings pass through a request unaltered and how decoding treats loose or wrong input.
 */
#include "internal/ipc/messages.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/config/codec.h"

namespace kv::ipc {
namespace {

// Decodes into a fresh T, so a key absent from `text` shows up as the field's default.
template <class T>
T Decode(const std::string& text) {
  auto parsed = ParseJson(text);
  // EXPECT and not ASSERT: the fatal macros return without a value and do not compile in a
  // function that returns T.
  EXPECT_TRUE(parsed) << parsed.error().message();
  T value;
  auto r = FromJson(*parsed, value);
  EXPECT_TRUE(r) << r.error().message();
  return value;
}

TEST(MessagesTest, GoldenRequests) {
  Request status;
  status.IPCVersion = 1;
  status.Type = "GetStatus";

  // Covers the optional command, whose key comes ahead of "ipc_version".
  Request test;
  test.IPCVersion = 1;
  test.Type = "TestCommand";
  config::Command c;
  c.Condition = "success";
  c.Executable = "C:\\Tools\\notify.exe";
  c.Arguments = "--ok <x>";
  c.TimeoutSeconds = 30;
  test.Command = c;

  // Fills the text fields and the flag in another order than the table's; the expected text still
  // follows the table, with "password" ahead of "domain".
  Request backup;
  backup.IPCVersion = 1;
  backup.Type = "StartBackupNow";
  backup.CurrentPassword = "pw";
  backup.PasswordProvided = true;
  backup.Domain = "D";
  backup.Username = "u";
  backup.LogName = "backup-x.log";
  // In memory the path starts with two backslashes. JSON doubles each, so the raw string below
  // shows four.
  backup.RepositoryPath = "\\\\nas\\share";
  backup.Password = "smb";

  struct Case {
    const char* name;
    Request request;
    std::string json;
  } cases[] = {
      {"status", status, R"({"ipc_version":1,"type":"GetStatus"})"},
      {"command first", test,
       R"({"command":{"condition":"success","executable":"C:\\Tools\\notify.exe",)"
       R"("arguments":"--ok \u003cx\u003e","timeout_seconds":30},"ipc_version":1,"type":"TestCommand"})"},
      {"every text", backup,
       R"({"ipc_version":1,"type":"StartBackupNow","password":"smb","password_provided":true,)"
       R"("domain":"D","username":"u","log_name":"backup-x.log","repository_path":"\\\\nas\\share",)"
       R"("current_password":"pw"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(JsonCompact(ToJson(tc.request)), tc.json);
    // Equality covers all the fields, so a key that is written but not read back fails here even
    // when the text matches.
    EXPECT_EQ(Decode<Request>(tc.json), tc.request);
  }
}

TEST(MessagesTest, SettingsTravelUnchanged) {
  config::Settings s;
  s.Connection.Path = "D:\\Backups";
  s.SourcePaths = std::vector<std::string>{"C:\\"};
  s.VerifyAfterBackup = true;
  Request r;
  r.IPCVersion = 1;
  r.Type = "SaveSettings";
  r.Settings = s;
  OrderedJson j = ToJson(r);
  // The expected text comes from the config codec and not from a literal, so new settings keys
  // need no change here; the claim is only that the request adds and drops nothing.
  EXPECT_EQ(JsonCompact(j["settings"]), JsonCompact(config::ToJson(s)));
  // Compares an optional with a value: if the key were lost, the empty optional would be unequal
  // to `s`.
  EXPECT_EQ(Decode<Request>(JsonCompact(j)).Settings, s);
}

TEST(MessagesTest, GoldenReplies) {
  Response list;
  list.IPCVersion = 1;
  list.Type = "RunLogList";
  list.OK = true;

  // Copied from `list`, so the two cases differ in run_logs alone: no key for the empty list, an
  // array for the filled one.
  Response logs = list;
  // The second entry is empty but for its name, to show that its other keys are written all the
  // same.
  logs.RunLogs = {{"backup-1.log", "2026/01/02 03:04:05", 12, true}, {"b.log", "", 0, false}};

  Response caps;
  caps.IPCVersion = 1;
  caps.Type = "CommandCapabilities";
  caps.OK = true;
  caps.CanManageCommands = true;
  caps.ExecutionAccount = "NT AUTHORITY\\SYSTEM";

  Response tested;
  tested.IPCVersion = 1;
  tested.Type = "CommandTestResult";
  tested.OK = true;
  // Exit code 0, the empty stderr and the false timeout flag are written, while the empty error,
  // fourth here, leaves no key.
  tested.CommandResult = commandrun::Result{0, "out", "", "", false};
  tested.LogName = "backup-2.log";

  Response dest;
  dest.IPCVersion = 1;
  dest.Type = "DestinationAccess";
  dest.OK = true;
  // The empty domain is left out although the username after it is written: each key is decided by
  // itself.
  dest.Destination = DestinationAccess{"smb", "\\\\nas\\b", "", "bob"};

  Response view;
  view.IPCVersion = 1;
  view.Type = "ViewHost";
  view.OK = true;
  view.Message = "started";
  view.ViewHost = ViewHostInfo{"http://127.0.0.1:4321/", "tok", 1, ""};

  Response enc;
  enc.IPCVersion = 1;
  enc.Type = "EncryptionStatus";
  enc.OK = true;
  enc.EncryptionConfigured = true;
  enc.RepositoryEncrypted = true;

  // OK keeps its default false and the reason goes into Message, so the text has "ok":false with
  // "message" and no "error".
  Response failed_test;
  failed_test.IPCVersion = 1;
  failed_test.Type = "ConnectionTestResult";
  failed_test.Message = "認証に失敗しました";

  struct Case {
    const char* name;
    Response response;
    std::string json;
  } cases[] = {
      {"error", ErrorResponse("IPC access denied"),
       R"({"can_manage_commands":false,"ipc_version":1,"type":"Error","ok":false,"error":"IPC access denied"})"},
      {"empty run log list has no key", list,
       R"({"can_manage_commands":false,"ipc_version":1,"type":"RunLogList","ok":true})"},
      {"run logs", logs,
       R"({"can_manage_commands":false,"ipc_version":1,"type":"RunLogList","ok":true,"run_logs":[)"
       R"({"name":"backup-1.log","started_at":"2026/01/02 03:04:05","size":12,"active":true},)"
       R"({"name":"b.log","started_at":"","size":0,"active":false}]})"},
      {"capabilities", caps,
       R"({"can_manage_commands":true,"execution_account":"NT AUTHORITY\\SYSTEM","ipc_version":1,)"
       R"("type":"CommandCapabilities","ok":true})"},
      {"command result before the version", tested,
       R"({"can_manage_commands":false,"command_result":{"exit_code":0,"stdout":"out","stderr":"",)"
       R"("timed_out":false},"ipc_version":1,"type":"CommandTestResult","ok":true,"log_name":"backup-2.log"})"},
      {"destination", dest,
       R"({"can_manage_commands":false,"ipc_version":1,"type":"DestinationAccess","ok":true,)"
       R"("destination":{"backend":"smb","path":"\\\\nas\\b","username":"bob"}})"},
      {"view host", view,
       R"({"can_manage_commands":false,"ipc_version":1,"type":"ViewHost","ok":true,"message":"started",)"
       R"("view_host":{"url":"http://127.0.0.1:4321/","token":"tok","mode":1}})"},
      {"encryption", enc,
       R"({"can_manage_commands":false,"ipc_version":1,"type":"EncryptionStatus","ok":true,)"
       R"("encryption_configured":true,"repository_encrypted":true})"},
      {"failed connection test", failed_test,
       R"({"can_manage_commands":false,"ipc_version":1,"type":"ConnectionTestResult","ok":false,)"
       R"("message":"認証に失敗しました"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(JsonCompact(ToJson(tc.response)), tc.json);
    EXPECT_EQ(Decode<Response>(tc.json), tc.response);
  }
}

TEST(MessagesTest, GoldenStatus) {
  // Shows which keys survive when empty: "current_file" and "last_error" are written as "", while
  // "current_step" or "last_job" is left out. The rates are written as 0, without a fraction.
  Status idle;
  idle.JobPhase = "idle";
  // Not an empty value, and written as -1.
  idle.ETASeconds = -1;
  idle.SchedulerRunning = true;
  idle.LogLevel = "info";

  Status busy;
  busy.CommandResult = "コマンド1: 成功（終了コード0）";
  busy.JobRunning = true;
  busy.AnvilRunning = true;
  busy.AnvilStarted = "2026-12-27T10:00:00+09:00";
  busy.AnvilUptimeSeconds = 42;
  busy.JobPhase = "backing_up";
  busy.CurrentStep = "reading";
  busy.CurrentFile = "C:";
  busy.FilesDone = 1;
  busy.FilesTotal = 2;
  busy.BytesDone = 300;
  busy.BytesTotal = 1000;
  // This rate and the next are exact in binary, so comparing them with == after the round trip is
  // sound.
  busy.BytesPerSec = 12.5;
  busy.FilesPerSec = 0.25;
  // Agrees with the figures above: 1000 - 300 = 700 bytes left, at 12.5 per second, take 56
  // seconds. The test sets it by hand.
  busy.ETASeconds = 56;
  busy.LastError = "";
  busy.LastResult = "done";
  busy.RestorePending = true;
  busy.SchedulerRunning = true;
  // In the JSON a quote follows the closing parenthesis, which would end a plain raw string, so
  // that piece of the expected text uses the delimiter j.
  busy.LastJob = "g (t)";
  busy.LogLevel = "debug";
  busy.CurrentLogName = "backup-x.log";
  busy.VerificationStatus = "pending";

  struct Case {
    const char* name;
    Status status;
    std::string json;
  } cases[] = {
      {"idle", idle,
       R"({"job_running":false,"anvil_running":false,"anvil_uptime_seconds":0,"job_phase":"idle",)"
       R"("current_file":"","files_done":0,"files_total":0,"bytes_done":0,"bytes_total":0,)"
       R"("bytes_per_sec":0,"files_per_sec":0,"eta_seconds":-1,"last_error":"",)"
       R"("restore_pending":false,"scheduler_running":true,"log_level":"info"})"},
      {"every field", busy,
       R"({"command_result":"コマンド1: 成功（終了コード0）","job_running":true,"anvil_running":true,)"
       R"("anvil_started":"2026-12-27T10:00:00+09:00","anvil_uptime_seconds":42,"job_phase":"backing_up",)"
       R"("current_step":"reading","current_file":"C:","files_done":1,"files_total":2,"bytes_done":300,)"
       R"("bytes_total":1000,"bytes_per_sec":12.5,"files_per_sec":0.25,"eta_seconds":56,"last_error":"",)"
       R"j("last_result":"done","restore_pending":true,"scheduler_running":true,"last_job":"g (t)",)j"
       R"("log_level":"debug","current_log_name":"backup-x.log","verification_status":"pending"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(JsonCompact(ToJson(tc.status)), tc.json);
    EXPECT_EQ(Decode<Status>(tc.json), tc.status);
  }
}

TEST(MessagesTest, LenientDecoding) {
  auto r =
      Decode<Request>(R"({"TYPE":"GetStatus","Ipc_Version":1,"extra":[1,2],"type":"GetSettings"})");
  // "TYPE" and "type" both match the field, and the later one in the text wins. The unknown
  // "extra" is skipped, though its value is an array.
  EXPECT_EQ(r.Type, "GetSettings");
  EXPECT_EQ(r.IPCVersion, 1);

  Request missing = Decode<Request>(R"({"type":"GetStatus"})");
  // A missing version is no decoding error; it stays 0, which the server then refuses as
  // unsupported.
  EXPECT_EQ(missing.IPCVersion, 0);

  // Wrong kinds are not converted: "1" is no number, 5 is no text, and 1.5 is not cut to 1. The
  // array fails as a whole, so its message starts with no key.
  struct Case {
    const char* json;
    const char* error_prefix;
  } bad[] = {
      {R"({"ipc_version":"1"})", "ipc_version: "},
      {R"({"type":5})", "type: "},
      {R"({"ipc_version":1.5})", "ipc_version: "},
      {R"([1])", "json: cannot decode a non-object value into Request"},
  };
  for (const Case& tc : bad) {
    SCOPED_TRACE(tc.json);
    auto parsed = ParseJson(tc.json);
    // These texts are valid JSON, so the error checked below has to come from FromJson and not
    // from the parser.
    ASSERT_TRUE(parsed);
    Request req;
    auto result = FromJson(*parsed, req);
    ASSERT_FALSE(result);
    // rfind with position 0 can match only at the start, so 0 means that the message begins with
    // the prefix. The rest of the wording is left open.
    EXPECT_EQ(result.error().message().rfind(tc.error_prefix, 0), 0u) << result.error().message();
  }
}

}  // namespace
}  // namespace kv::ipc
