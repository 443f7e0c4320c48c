#include "internal/spyglass/transfer/send.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/stage.h"
#include "internal/spyglass/transfer/tar_stream.h"

namespace kv::spyglass::transfer {
namespace {

// The sink of one entry: what is copied goes into the archive's current entry.
class EntrySink final : public ByteSink {
 public:
  explicit EntrySink(TarWriter& writer) : writer_(writer) {}
  Result<> Write(ByteView data) override { return writer_.WriteData(data); }

 private:
  TarWriter& writer_;
};

// Streams the staged file of item `index` into the archive.
Result<> StreamStaged(const std::stop_token& cancel, TarWriter& writer, const Item& item,
                      std::size_t index, const std::string& staged) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(staged, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::ErrorFromErrno(errno, "stat " + staged);
  if (st.st_size != item.Size) return Error(ErrStagedSizeMismatch);
  KV_TRY(writer.WriteHeader(kFileEntryPrefix + std::to_string(index), item.Size));
  FdSource source(fd.get(), staged);
  EntrySink sink(writer);
  KV_TRY(Copy(cancel, sink, source, CopyPieceFor(item.Size)));
  KV_TRY(fd.Close());
  return writer.FinishEntry();
}

Result<> SendIn(const std::stop_token& cancel, ByteSink& sink, const Plan& plan,
                const StageFunc& stage, StageFolders& folders) {
  KV_ASSIGN_OR_RETURN(auto writer, TarWriter::Open(sink));
  KV_TRY(writeJSONText(*writer, kPlanEntry, EncodePlan(plan)));
  KV_TRY(writer->Flush());
  // The plan's JSON of a large folder takes tens of megabytes, freed by now
  // amid smaller blocks that live on: hand those pages back before the files
  // come, so that the stream's memory is what it holds.
  ::malloc_trim(0);
  for (std::size_t i = 0; i < plan.Items.size(); ++i) {
    KV_TRY(CheckCancelled(cancel));
    const Item& item = plan.Items[i];
    if (item.Directory) continue;
    KV_ASSIGN_OR_RETURN(const std::string staged, folders.PayloadFor(item.Size));
    KV_TRY(stage(i, staged));
    auto streamed = StreamStaged(cancel, *writer, item, i, staged);
    auto removed = removeStaged(staged);
    KV_TRY(streamed);
    KV_TRY(removed);
  }
  OrderedJson complete = OrderedJson::object();
  complete["complete"] = true;
  KV_TRY(writeJSON(*writer, kCompleteEntry, complete));
  return writer->Close();
}

}  // namespace

Result<> Send(std::stop_token cancel, ByteSink& sink, const Plan& plan, const StageFunc& stage) {
  StageFolders folders;
  KV_TRY(folders.Open());
  auto result = SendIn(cancel, sink, plan, stage, folders);
  folders.Remove();
  return result;
}

}  // namespace kv::spyglass::transfer
