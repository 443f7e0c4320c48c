/*
 * Runs plans made from a test catalog or an in-memory volume through streamRestore into a
 * RecordingWriter, then checks the status, headers, tar body and trailers it recorded. A complete
 * stream holds plan.json, one files/<plan index> entry per file and complete.json; folders use up
 * an index but get no entry. A failed stream ends early and carries its error in the trailer. The
 * later tests cover cancellation, reading ahead around a large file with one thread at a time on
 * the volume, and the joining of stop tokens in StreamContext.
 */
#include "internal/spyglass/api/restore_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "internal/repository/file_read_testing.h"
#include "internal/spyglass/api/test_http.h"
#include "internal/spyglass/api/test_volume.h"
#include "internal/spyglass/transfer/receive_fixture.h"

namespace kv::spyglass::api {
namespace {

using repository::testing::ContentRepository;
using testing::ReadTar;
using testing::RecordingWriter;

// The base fixture supplies the temporary folder tmp_, and Run and DriveFiles, which unpack a
// stream and list the result.
class RestoreExportTest : public transfer::testing::ReceiveTest {
 protected:
  // No stage folder outlived its stream (the test repository also lives in the
  // temporary folder).
  bool NoStageFolderLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("kelvora-restore-")) return false;
    }
    return true;
  }
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(RestoreExportTest, CatalogStreamCarriesPlanFilesAndCompletion) {
  ContentRepository repo;
  const Bytes a = repository::testing::Content(70000, 3);
  const Bytes b = repository::testing::Content(10, 9);
  // One row of each kind: a folder with metadata alone, a file held in a single object, and a
  // 10-byte file in chunks of 4 and 6 bytes that staging must join.
  std::vector<repository::FileEntry> rows = {
      repository::testing::Row("Docs", 0, repository::kVersionMetadataOnly),
      repo.Single("Docs/a.bin", a),
      repo.Chunked("Docs/b.txt", {Bytes(b.begin(), b.begin() + 4), Bytes(b.begin() + 4, b.end())}),
  };
  const std::string gen = repo.AddCatalog(0, rows);
  const repository::Reader reader = repo.reader();
  auto listed = reader.Files(repository::testing::kMachineA, gen);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  const auto picks = collectRestorePicks(*listed, {"Docs"});
  auto plan = catalogRestorePlan(picks, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();

  RecordingWriter w;
  // The empty braces are stop tokens without a stop state, so nothing can cancel this stream.
  auto sent = streamRestore(w, {}, *plan, catalogStage(reader, picks, true, {}));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.chunked);
  EXPECT_EQ(w.headers.Value("Content-Type"), "application/x-kelvora-restore");
  EXPECT_EQ(w.headers.Value("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Value("Trailer"), "X-Spyglass-Restore-Error");
  // The trailer is announced in the headers before the outcome is known; a stream that succeeds
  // leaves it unsent.
  EXPECT_TRUE(w.trailers.empty());

  auto tar = ReadTar(w.body);
  EXPECT_TRUE(tar.ended);
  // Numbering starts at files/1 because the folder Docs is plan item 0.
  ASSERT_EQ(testing::Names(tar),
            (std::vector<std::string>{"plan.json", "files/1", "files/2", "complete.json"}));
  EXPECT_EQ(tar.entries[0].content, transfer::EncodePlan(*plan));
  EXPECT_EQ(tar.entries[1].content, Str(a));
  EXPECT_EQ(tar.entries[2].content, Str(b));
  EXPECT_EQ(tar.entries[3].content, R"({"complete":true})");
  EXPECT_TRUE(NoStageFolderLeft());
}

TEST_F(RestoreExportTest, FailureMidStreamEndsTheBodyAndFillsTheTrailer) {
  ContentRepository repo;
  std::vector<repository::FileEntry> rows = {
      repo.Single("a.txt", repository::testing::Content(5, 1)),
      repo.Single("b.txt", repository::testing::Content(6, 2)),
  };
  const std::string gen = repo.AddCatalog(0, rows);
  const repository::Reader reader = repo.reader();
  auto listed = reader.Files(repository::testing::kMachineA, gen);
  ASSERT_TRUE(listed.has_value());
  // The second file's object goes missing between plan and stream.
  ASSERT_EQ(::unlink(repo.PathOf((*listed)[1].ObjectID).c_str()), 0);
  const auto picks = collectRestorePicks(*listed, {"a.txt", "b.txt"});
  // The plan is built from the rows alone, so it succeeds although the object is gone; the loss
  // shows when the second item is staged.
  auto plan = catalogRestorePlan(picks, false);
  ASSERT_TRUE(plan.has_value());

  RecordingWriter w;
  auto sent = streamRestore(w, {}, *plan, catalogStage(reader, picks, false, {}));
  ASSERT_FALSE(sent.has_value());
  const std::string trailer = w.trailers.Value("X-Spyglass-Restore-Error");
  ASSERT_FALSE(trailer.empty());
  EXPECT_EQ(transfer::UnescapeTrailer(trailer).value(), sent.error().message());
  // The text is query-escaped to fit a header line, so no raw space may remain.
  EXPECT_EQ(trailer.find(' '), std::string::npos);
  auto tar = ReadTar(w.body);
  EXPECT_FALSE(tar.ended);
  // The first file was sent before the second failed. The absence of complete.json and of the
  // tar's end tells a receiver that the stream is not whole.
  EXPECT_EQ(testing::Names(tar), (std::vector<std::string>{"plan.json", "files/0"}));
  EXPECT_TRUE(NoStageFolderLeft());
}

TEST_F(RestoreExportTest, ImageStreamUnpacksThroughTheReceiver) {
  testing::MemoryVolume volume = testing::SampleVolume();
  auto items = resolveImageItems(volume, "Docs");
  ASSERT_TRUE(items.has_value());
  auto plan = imageRestorePlan(*items, "Docs", false);
  ASSERT_TRUE(plan.has_value());
  RecordingWriter w;
  ASSERT_TRUE(streamRestore(w, {}, *plan, imageStage(volume, *items, {})).has_value());

  // Feeds the recorded body to the receiver, so that sender and receiver are checked against each
  // other and not just against the expected entry names.
  ASSERT_TRUE(Run(Bytes(w.body.begin(), w.body.end()), "D:\\out", false, "error").has_value());
  // Docs appears below out because a destination path begins with the last part of the requested
  // path. Folders are listed with a trailing slash and empty content.
  EXPECT_EQ(DriveFiles(), (transfer::testing::Files{{"out/", ""},
                                                    {"out/Docs/", ""},
                                                    {"out/Docs/Sub/", ""},
                                                    {"out/Docs/Sub/z.txt", "zz"},
                                                    {"out/Docs/desktop.ini", "ini!"}}));
  EXPECT_TRUE(NoStageFolderLeft());
}

TEST_F(RestoreExportTest, CancelledStreamStopsBeforeTheNextFile) {
  testing::MemoryVolume volume = testing::SampleVolume();
  auto items = resolveImageItems(volume, "Docs");
  ASSERT_TRUE(items.has_value());
  auto plan = imageRestorePlan(*items, "Docs", false);
  ASSERT_TRUE(plan.has_value());
  std::stop_source host;
  // The request token is empty here, so the stop can reach the context through the host token
  // alone.
  StreamContext context({}, host.get_token());
  auto inner = imageStage(volume, *items, context.token());
  // The host closes while the first file is staged.
  auto stage = [&](std::size_t i, const std::string& file) {
    // The stop comes before the inner stage function runs, and ImagePrefetch::Stage checks for
    // cancellation first, so not even this file is staged.
    host.request_stop();
    return inner(i, file);
  };
  RecordingWriter w;
  auto sent = streamRestore(w, context.token(), *plan, stage);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), transfer::ErrCancelled)) << sent.error().message();
  EXPECT_FALSE(ReadTar(w.body).ended);
  // A cancellation is reported in the trailer like other failures after the reply began.
  EXPECT_FALSE(w.trailers.Value("X-Spyglass-Restore-Error").empty());
  EXPECT_TRUE(NoStageFolderLeft());
}

// A volume over files in memory that fails a test when two threads use it at once
// (a FAT volume may be used by one thread at a time) and can fail one file.
class OneThreadVolume final : public RestoreVolume {
 public:
  std::vector<ImageItem> items;
  std::map<std::string, std::string> files;
  std::string failing;  // Open fails for this path
  // Set under mu but read by the test without it, hence atomic.
  std::atomic<bool> overlapped{false};

  Result<std::vector<ImageItem>> ListAll(const std::string&) override { return items; }
  Result<ImageFileContent> Open(const std::string& path) override {
    Use use(*this);
    if (path == failing) return Error("cannot open " + path);
    auto it = files.find(path);
    if (it == files.end()) return Error("path is a directory");
    return ImageFileContent{std::make_unique<testing::StringReaderAt>(it->second),
                            static_cast<std::int64_t>(it->second.size())};
  }
  ImageFileBatch ReadFiles(const std::vector<std::string>& paths) override {
    Use use(*this);
    // Keeps this use open for 2 ms, so that a use from the stream's thread in the meantime would
    // overlap and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The base method calls back into Open above, so `failing` also works for files read in a
    // batch; the nested Use has the same owner and does not count as an overlap.
    return RestoreVolume::ReadFiles(paths);
  }

 private:
  // One use of the volume; uses nest on one thread (ReadFiles opens files).
  struct Use {
    explicit Use(OneThreadVolume& v) : v(v) {
      // The lock covers the bookkeeping only and is released before the volume is used. Holding it
      // for the whole use would make a second thread wait, and an overlap could never be seen.
      std::lock_guard lock(v.mu);
      if (v.depth > 0 && v.owner != std::this_thread::get_id()) v.overlapped = true;
      v.owner = std::this_thread::get_id();
      ++v.depth;
    }
    ~Use() {
      std::lock_guard lock(v.mu);
      --v.depth;
    }
    OneThreadVolume& v;
  };
  std::mutex mu;
  // The thread that began the latest use; it has meaning only while depth is above 0.
  std::thread::id owner;
  int depth = 0;
};

// An image stream reads small files ahead in batches and stages a large one
// through the volume in its turn: every entry holds its file, in plan order, the
// volume is never used by two threads at once, and a file that cannot be opened
// fails the stream at its own entry with its own error.
TEST_F(RestoreExportTest, ImageStreamReadsAheadAroundLargeFiles) {
  OneThreadVolume volume;
  const Time t = Time::FromUnix(1600000000);
  volume.items.push_back({"Docs", "Docs", 0, true, t});
  // At 5 MiB and 3 bytes this is over ImagePrefetch::kFileMax (4 MiB), so it is staged through the
  // volume and not read ahead.
  const std::string large(5 * 1024 * 1024 + 3, 'L');
  // Item 0 is the folder, so file i is item i + 1. Items 1 to 20 form one batch, item 21 (f120) is
  // the large file and items 22 to 40 form the next batch. File f100 is empty, which covers a
  // zero-length view in a batch.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    const std::string content =
        i == 20 ? large : std::string(static_cast<std::size_t>(i * 37), 'a' + i % 26);
    volume.items.push_back(
        {name, "Docs/" + name, static_cast<std::int64_t>(content.size()), false, t});
    volume.files["Docs/" + name] = content;
  }
  auto plan = imageRestorePlan(volume.items, "Docs", false);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  {
    RecordingWriter w;
    ASSERT_TRUE(streamRestore(w, {}, *plan, imageStage(volume, volume.items, {})).has_value());
    auto tar = ReadTar(w.body);
    EXPECT_TRUE(tar.ended);
    // 41 items give 42 entries: 40 files, plan.json and complete.json, with none for the folder.
    // As plan.json takes the folder's place, entry i is item i in the loop below.
    ASSERT_EQ(tar.entries.size(), volume.items.size() + 1);
    for (std::size_t i = 1; i < volume.items.size(); ++i) {
      EXPECT_EQ(tar.entries[i].name, "files/" + std::to_string(i));
      // Compared inside EXPECT_TRUE, so a mismatch prints the index and not 5 MiB of content.
      EXPECT_TRUE(tar.entries[i].content == volume.files[volume.items[i].path]) << i;
    }
    EXPECT_FALSE(volume.overlapped);
    EXPECT_TRUE(NoStageFolderLeft());
  }
  // This is item 31, in the middle of the second batch. Its error must wait in its own slot while
  // items 22 to 30 of the same batch are still sent.
  volume.failing = "Docs/f130";
  RecordingWriter w;
  auto sent = streamRestore(w, {}, *plan, imageStage(volume, volume.items, {}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "cannot open Docs/f130");
  auto tar = ReadTar(w.body);
  EXPECT_FALSE(tar.ended);
  ASSERT_EQ(tar.entries.size(), 31u);  // the plan and files/1 to files/30
  EXPECT_EQ(tar.entries.back().name, "files/30");
  EXPECT_FALSE(volume.overlapped);
  EXPECT_TRUE(NoStageFolderLeft());
}

TEST(StreamContextTest, EndsWithEitherToken) {
  // Each round needs fresh sources, since a stop, once requested, cannot be taken back.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    std::stop_source request;
    std::stop_source host;
    StreamContext context(request.get_token(), host.get_token());
    EXPECT_FALSE(context.token().stop_requested());
    if (which == 0) request.request_stop();
    if (which == 1) host.request_stop();
    if (which == 2) context.Cancel();
    // No waiting is needed: request_stop runs the registered callbacks on the calling thread
    // before it returns.
    EXPECT_TRUE(context.token().stop_requested());
  }
}

}  // namespace
}  // namespace kv::spyglass::api
