/*
 * Carries one backup job from a new run log to its final status: it takes shadow copies of the
 * source volumes, settles the destination folder, saves a base or incremental generation and
 * verifies it if the settings ask for that. Body runs the steps in order, and each of its exits
 * goes through Complete, which hands the outcome to the Manager. Run then clears what an early
 * exit may have left: shadow copies, the open log and the share connection. Connect stores the
 * folder in root_, which the transfer and the verification read, so it must succeed first.
 */
#include "internal/job/pipeline.h"

#include <map>
#include <memory>
#include <optional>

#include "internal/base/unicode.h"
#include "internal/base/time.h"
#include "internal/repository/cancel.h"
#include "internal/transport/transport.h"

namespace kv::job {
namespace {

constexpr char kConnectingText[] = "保存先へ再接続しています";
constexpr char kSnapshotText[] = "VSS Snapshot を作成しています";
constexpr char kVerifyingText[] = "保存済みデータの整合性を検証しています";
constexpr char kCommandsText[] = "バックアップ結果に応じたコマンドを実行しています";

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// One job's run: the state every step shares.
class Pipeline {
 public:
  Pipeline(PipelineDeps& deps, Manager& m, RunArgs& args) : d_(deps), m_(m), a_(args) {}

  // Finish has been called when Body returns, so the status read here already holds the outcome.
  // DeleteShadows serves the exits before the transfer; after a transfer the map is empty and it
  // does nothing.
  void Run() {
    Body();
    DeleteShadows();
    if (log_) {
      const ipc::Status s = m_.Status(false);
      // A cancelled job does not end in the phase "failed" and is known only by its text:
      // "バックアップをキャンセルしました" contains the searched word. Without that word in LastResult the log
      // would say "completed".
      const char* word = s.JobPhase == "failed"                                 ? "failed"
                         : s.LastResult.find("キャンセル") != std::string::npos ? "cancelled"
                                                                                : "completed";
      log_.Close(word);
    }
    if (disconnect_) std::exchange(disconnect_, nullptr)();
  }

 private:
  // Writes one line to the run log and the service log.
  template <class... P>
  void Both(std::string_view level, std::string_view msg, const P&... pairs) {
    if (level == "INFO") {
      log_.Info(msg, pairs...);
      m_.service_log().Info(msg, pairs...);
    } else if (level == "WARN") {
      log_.Warn(msg, pairs...);
      m_.service_log().Warn(msg, pairs...);
    } else {
      log_.Error(msg, pairs...);
      m_.service_log().Error(msg, pairs...);
    }
  }

  // The commands run before Finish, so their phase and CommandResult reach the status while the
  // job is still open.
  void Complete(const std::string& generation, std::int64_t skipped,
                const std::optional<Error>& err) {
    if (a_.Trigger == "schedule") RunResultCommands(generation, err);
    m_.Finish(generation, skipped, err);
  }

  void RunResultCommands(const std::string& generation, const std::optional<Error>& err) {
    std::string word = "success";
    if (err) {
      // A cancelled transfer and a cancelled verification carry different errors, so both are
      // tested.
      word =
          (repository::IsCancelled(*err) || err->Is(ErrContextCanceled)) ? "cancelled" : "failure";
    }
    std::string verification = m_.Status(false).VerificationStatus;
    if (verification.empty() || verification == "pending") verification = "not_run";
    // A claim rewrites the marker in notify_root, so the word is tested first: a success or a
    // cancellation must not use up the occurrence. With a notify folder set, a second failure in
    // the same occurrence returns here and runs no commands.
    if (word == "failure" &&
        !ClaimScheduleFailure(m_.notify_root(), a_.Settings, d_.clock->Now())) {
      return;
    }
    // Filled by position, so the order must follow the fields of commandrun::Env.
    const commandrun::Env env{
        word,         d_.HostName ? d_.HostName() : std::string(), generation,
        verification, err ? err->message() : std::string(),        log_.Path()};
    const std::string summary = d_.RunCommands(
        log_,
        [this] {
          m_.Update([](ipc::Status& s) {
            s.JobPhase = "executing_commands";
            s.CurrentStep = "executing_commands";
            s.CurrentFile = kCommandsText;
          });
        },
        a_.Settings.Commands, env);
    m_.Update([&summary](ipc::Status& s) { s.CommandResult = summary; });
  }

  void Body() {
    // A reference, so the result of NormalizeSources below shows through st too. The settings line
    // is logged before that and lists the sources as given.
    const config::Settings& st = a_.Settings;
    auto opened = joblog::Begin(m_.logs_dir(), a_.Trigger, *d_.clock);
    if (!opened) {
      m_.service_log().Error("failed to open run log", "error", opened.error());
    } else {
      log_ = *opened;
      const std::string name = log_.Name();
      m_.Update([&name](ipc::Status& s) { s.CurrentLogName = name; });
      log_.Info("settings", "destination", st.Connection.Path, "backend", st.Connection.Backend,
                "sources", Join(st.SourcePaths.value_or(std::vector<std::string>{}), ";"),
                "source_excludes",
                Join(st.SourceExcludes.value_or(std::vector<std::string>{}), ";"));
    }

    if (auto r = d_.EnableBackupPrivilege(); !r) {
      Both("ERROR", "enable backup privilege failed", "error", r.error());
      return Complete("", 0, r.error().Wrap("enable backup privilege"));
    }

    // Must precede MapSources, which makes one entry for each path it gets, duplicates included.
    a_.Settings.NormalizeSources();
    m_.ApplyProgress("preparing", "", kSnapshotText, 0, 0, 0, 0);
    Both("INFO", "creating VSS snapshots");
    auto mapped = MapSources(st.SourcePaths.value_or(std::vector<std::string>{}));
    if (!mapped) {
      Both("ERROR", "VSS snapshot failed", "error", mapped.error());
      return Complete("", 0, mapped.error());
    }
    Both("INFO", "VSS snapshots ready", "volumes", static_cast<std::int64_t>(shadows_.size()));

    if (auto r = Connect(); !r) {
      Both("ERROR", "destination connect failed", "error", r.error());
      return Complete("", 0, r.error());
    }

    Both("INFO", "backup data transfer starting");
    repository::BackupResult result = BackupWithMapped(*mapped);
    // Only a share job retries, and only once. Connect replaces the connection and root_ while the
    // shadow copies stay, so both attempts read the same snapshots.
    if (!result.Status && a_.Auth && transport::IsLogonError(result.Status.error())) {
      Both("WARN", "SMB auth failed during backup; reconnecting once", "error",
           result.Status.error());
      if (auto r = Connect(); !r) {
        Both("ERROR", "SMB reconnect failed", "error", r.error());
        return Complete("", 0, r.error());
      }
      result = BackupWithMapped(*mapped);
    }
    // Must follow the retry, which still reads through the copies. Verification reads only the
    // repository, so they need not be kept for it.
    DeleteShadows();

    if (!result.Status) {
      Error e = result.Status.error();
      // A cancellation keeps its own error, because RunResultCommands recognises it with
      // IsCancelled.
      if (!repository::IsCancelled(e)) e = transport::SMBUserError(e);
      Both("ERROR", "backup failed", "error", e.message());
      return Complete(result.Manifest.GenerationID, result.Manifest.SkippedCount, e);
    }
    const std::string gen = result.Manifest.GenerationID;
    const std::int64_t skipped = result.Manifest.SkippedCount;
    Both("INFO", "backup finished", "generation", gen, "skipped", skipped);
    // A failed verification fails the job but keeps the generation: Complete still gets gen and
    // skipped along with the error.
    std::optional<Error> job_err;
    if (st.VerifyAfterBackup) {
      Both("INFO", "backup verification starting", "generation", gen);
      if (auto r = VerifySaved(gen); !r) {
        Both("ERROR", "backup verification did not complete successfully", "generation", gen,
             "error", r.error());
        job_err = r.error();
      } else {
        Both("INFO", "backup verification completed", "generation", gen);
      }
    }
    Complete(gen, skipped, job_err);
  }

  // Errors from Close are dropped. Clearing the map makes a second call do nothing.
  void DeleteShadows() {
    for (auto& [name, shadow] : shadows_) {
      if (shadow.Close) (void)shadow.Close();
    }
    shadows_.clear();
  }

  // Pairs each source with the root of its volume's copy, such as "C:\" with "\\?\dev-C\". On an
  // error the copies made so far stay in shadows_, where Run deletes them.
  Result<std::vector<repository::MappedSource>> MapSources(const std::vector<std::string>& paths) {
    std::vector<repository::MappedSource> out;
    for (const std::string& path : paths) {
      const std::string clean = config::CleanVolumeRoot(path);
      KV_TRY(d_.ValidateVolumeRoot(clean));
      // The upper-case drive is the key, so "c:\" and "C:\" share one copy.
      const std::string volume = AsciiUpper(clean.substr(0, 2));
      auto found = shadows_.find(volume);
      if (found == shadows_.end()) {
        KV_ASSIGN_OR_RETURN(ShadowCopy copy, d_.CreateShadow(clean.substr(0, 2) + "\\"));
        Both("INFO", "VSS snapshot created", "volume", volume, "device", copy.DevicePath, "method",
             copy.Method);
        found = shadows_.emplace(volume, std::move(copy)).first;
      }
      out.push_back({clean, found->second.DevicePath + "\\"});
    }
    return out;
  }

  // Settles root_, the native folder of the destination, for what follows: the
  // one the connection returns for a share, else the mapped local path.
  Result<> Connect() {
    if (!a_.Auth) {
      const std::string& path = a_.Settings.Connection.Path;
      if (!d_.NativePath) {
        root_ = path;
        return {};
      }
      KV_ASSIGN_OR_RETURN(root_, d_.NativePath(path), "destination " + path);
      return {};
    }
    // On a reconnect the old connection goes first. Emptying disconnect_ keeps Run from closing it
    // again if the new connect fails.
    if (disconnect_) std::exchange(disconnect_, nullptr)();
    m_.ApplyProgress("preparing", "", kConnectingText, 0, 0, 0, 0);
    Both("INFO", "connecting SMB destination", "path", a_.Auth->Path, "user", a_.Auth->Username);
    auto conn = d_.ConnectSMB(*a_.Auth);
    if (!conn) return transport::SMBUserError(conn.error());
    // Stored before the probe, so a share that connects but fails the probe is still disconnected
    // by Run.
    disconnect_ = conn->Disconnect;
    root_ = conn->NativeRoot;
    if (auto r = d_.Probe(a_.Auth->Path); !r) return transport::SMBUserError(r.error());
    Both("INFO", "SMB destination connected");
    return {};
  }

  // The list is taken by value because the engine gets it by non-const reference; a second attempt
  // thus starts from the mapping as first made. A listing failure comes back as a failed result
  // and meets the same checks in Body as an engine failure.
  repository::BackupResult BackupWithMapped(std::vector<repository::MappedSource> sources) {
    const std::string root = root_;
    repository::BackupResult failed;
    repository::Reader reader{root, Bytes(),
                              Bytes(a_.MetadataKey.view().begin(), a_.MetadataKey.view().end())};
    auto listed = d_.ReadableGenerations(reader, a_.MachineID);
    if (!listed) {
      failed.Status = listed.error().Wrap("既存のバックアップ世代を確認できません");
      return failed;
    }
    if (listed->second > 0) {
      log_.Warn("unreadable generations were skipped while selecting the parent", "skipped",
                static_cast<std::int64_t>(listed->second));
    }
    // IDs come newest first, so {"g3", "g2", "g1"} gives an incremental run on g3, and an empty
    // list gives a base run without a parent.
    const std::string kind = listed->first.empty() ? "base" : "incremental";
    const std::string parent = listed->first.empty() ? "" : listed->first.front();
    log_.Info("backup kind selected", "kind", kind, "parent", parent);

    repository::Writer w;
    w.Root = root;
    w.MachineID = a_.MachineID;
    w.ObjectKey = SecretBytes(Bytes(a_.ObjectKey.view().begin(), a_.ObjectKey.view().end()));
    w.MetadataKey = SecretBytes(Bytes(a_.MetadataKey.view().begin(), a_.MetadataKey.view().end()));
    w.Progress = [this](const repository::BackupProgress& p) {
      return m_.EngineProgress(p.Phase, p.Step, p.Current, p.Done, p.Total,
                               static_cast<std::int64_t>(p.BytesDone),
                               static_cast<std::int64_t>(p.BytesTotal));
    };
    joblog::Writer log = log_;
    const logx::Logger& service = m_.service_log();
    w.SkipReport = [log, &service](const std::string& path, const std::string& reason) {
      log.Warn("source file could not be saved", "path", path, "reason", reason);
      service.Warn("source file could not be saved", "path", path, "reason", reason);
    };
    w.Performance = [this](const repository::BackupMetrics& m) { LogPerformance(m); };
    w.IncludeNonWindows = a_.Settings.BackupNonWindowsPartitions;
    return d_.BackupSources(w, sources, kind, parent);
  }

  void LogPerformance(const repository::BackupMetrics& m);

  // Turns the report on gen into a VerificationStatus and a result. If the lease cannot be taken
  // it returns before touching the status, so no verification is shown as running.
  Result<> VerifySaved(const std::string& gen) {
    KV_ASSIGN_OR_RETURN(std::function<void()> release, d_.AcquireLease(root_));
    std::stop_source ctx;
    // Copies of a stop_source share one stop state, so stopping this copy also stops the token
    // given to Verify.
    m_.SetCancelVerification([ctx]() mutable { ctx.request_stop(); });
    const std::string last_job = gen + " (" + m_.LocalNow() + ")";
    m_.Update([&](ipc::Status& s) {
      s.VerificationStatus = "running";
      s.LastJob = last_job;
    });
    m_.ApplyProgress("verifying", "verifying", kVerifyingText, 0, 0, 0, 0);
    // The callback misses an abort made before it was registered. Checking after the registration
    // closes that gap, and Verify then starts with a stopped token.
    if (m_.AbortPending()) {
      ctx.request_stop();
      m_.Update([](ipc::Status& s) { s.JobPhase = "cancelling"; });
    }
    const repository::Reader reader{
        root_, Bytes(a_.ObjectKey.view().begin(), a_.ObjectKey.view().end()),
        Bytes(a_.MetadataKey.view().begin(), a_.MetadataKey.view().end())};
    retention::VerifyResult report =
        d_.Verify(ctx.get_token(), reader, a_.MachineID, gen, "full",
                  [this, &ctx](std::int64_t od, std::int64_t ot, std::int64_t bd, std::int64_t bt) {
                    if (m_.AbortPending()) {
                      ctx.request_stop();
                      return;
                    }
                    m_.ApplyProgress("verifying", "verifying", kVerifyingText, od, ot, bd, bt);
                  });
    m_.SetCancelVerification(nullptr);
    Result<> out;
    std::string status;
    // Tested before the report, because a stopped verification may have found no errors and would
    // otherwise count as passed.
    if (ctx.stop_requested()) {
      status = "cancelled";
      out = Error(ErrContextCanceled);
    } else if (!report.Passed()) {
      status = "failed";
      out = Error("バックアップの保存は完了しましたが、整合性検証に失敗しました: " +
                  Join(report.Errors, "; "));
    } else {
      status = "passed";
    }
    m_.Update([&status](ipc::Status& s) { s.VerificationStatus = status; });
    // Must come after the verdict above; an earlier stop would make each verification read as
    // cancelled.
    ctx.request_stop();
    // A new early return after the lease is taken would have to call this too.
    release();
    return out;
  }

  PipelineDeps& d_;
  Manager& m_;
  RunArgs& a_;
  joblog::Writer log_;
  std::map<std::string, ShadowCopy> shadows_;
  std::function<void()> disconnect_;
  // The native folder of the destination while connected.
  std::string root_;
};

// Drops the fraction: 1999999 ns gives 1, and anything under a millisecond gives 0.
std::int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void Pipeline::LogPerformance(const repository::BackupMetrics& m) {
  Both("INFO", "backup performance", "elapsed_ms", Ms(m.Elapsed), "counting_ms", Ms(m.Counting),
       "reading_ms", Ms(m.Reading), "hashing_ms", Ms(m.Hashing), "existing_check_ms",
       Ms(m.ExistingCheck), "compressing_ms", Ms(m.Compressing), "writing_ms", Ms(m.Writing),
       "metadata_ms", Ms(m.Metadata), "objects_new", static_cast<std::int64_t>(m.ObjectsNew),
       "objects_reused", static_cast<std::int64_t>(m.ObjectsReused), "files_unchanged",
       static_cast<std::int64_t>(m.FilesUnchanged));
}

}  // namespace

// The lambda shares ownership of the deps, so they live as long as any copy of the runner. Each
// job gets its own Pipeline, and args comes by value, so normalising the sources changes only that
// run's settings.
RunFunc MakeRunner(PipelineDeps deps) {
  if (!deps.clock) deps.clock = &SystemClock();
  auto shared = std::make_shared<PipelineDeps>(std::move(deps));
  return [shared](Manager& manager, RunArgs args) { Pipeline(*shared, manager, args).Run(); };
}

}  // namespace kv::job
