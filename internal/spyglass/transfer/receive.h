#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/fs/file_system.h"
#include "internal/spyglass/transfer/plan.h"
#include "internal/spyglass/transfer/stream.h"

namespace kv::spyglass::transfer {

// Conflict policies for a file whose target already exists.
inline constexpr char kConflictError[] = "error";          // fail with "file already exists"
inline constexpr char kConflictSkip[] = "skip";            // keep the existing file
inline constexpr char kConflictRename[] = "rename";        // write "name (n).ext" beside it
inline constexpr char kConflictOverwrite[] = "overwrite";  // replace the existing file

// One progress report of Receive.
struct Progress {
  // Index of the item in the plan's Items; -1 announces the plan.
  int Index = -1;
  // Bytes of item Index received so far (0 in announcements and completions).
  std::int64_t Bytes = 0;
  // Item Index is finished.
  bool Complete = false;
  // The finished file was skipped by the conflict policy.
  bool Skipped = false;
};

// Called on the receiving task, synchronously, with the whole plan each time:
// once with Index -1 after the plan passed its checks and before anything is
// created; after every piece (up to 32 KiB) of a file written into the stage with
// the bytes so far (for a file under 1 MiB that arrives while earlier files wait
// for their flush, these come in its turn, just before its completion); once per finished item with Complete (and Skipped for a file
// the policy skipped). Items come in plan order; a failing item gets no completion.
using ProgressFunc = std::function<void(const Plan&, const Progress&)>;

// What Receive works through; null members take the process-wide defaults
// (LocalFileSystem, CurrentMachine, SecureRandom).
struct ReceiveEnv {
  platform::FileSystem* fs = nullptr;
  const platform::MachineDescription* machine = nullptr;
  RandomSource* random = nullptr;
};

// Reads a restore stream from `source` and writes its folders and files below the
// absolute Windows path `destination` (in exact mode the single item at exactly
// `destination`), applying the conflict policy `conflict` ("error", also empty;
// "skip", "rename", "overwrite") to files whose target exists. A folder whose
// target is a folder is used as it is.
//
// Nothing reaches the destination before the policy, the plan ("plan.json" first,
// regular, at most 32 MiB, passing Validate(exact)), the destination (absolute)
// and the item's target (Destination, always below the destination) were checked.
// Each file entry must be "files/<index>" of the next file item, regular and of the
// item's exact size; its content is staged in a private stage folder, and only
// when it arrived whole it is copied beside the target into ".spyglass-copy-*",
// flushed, given the item's modification time, and moved to the target (never
// replacing anything unless the policy is "overwrite") and given the item's
// attributes. Small files are created on a thread of their own, in plan order, and
// written and flushed on a few others while the next files arrive; files are
// moved into place and reported strictly in plan order, each only after its own
// flush. After "complete.json" and the end of the archive, folders get their
// attributes in reverse plan order.
//
// The destination is taken as the user named it (in exact mode, for a file, the
// folder that holds it), a link there included. Below it no link is ever followed:
// each item's folder is created and opened one component at a time without
// following links, and the item is written, renamed and given its time and
// attributes through that open folder, so that a folder swapped for a link
// meanwhile cannot send anything elsewhere. A folder on the way that is a link
// fails with ErrOutsideDestination wrapped with that entry's Windows path
// ("D:\out\sub: restore path leads outside the destination"); a link at a file's
// own target is an existing target for the conflict policy.
//
// Errors: ErrInvalidConflict; a read error of the first entry or of a file entry,
// unchanged (ErrEOF at the end of the archive); ErrInvalidStream; the plan's decoding
// or Validate error; ErrDestinationNotAbsolute; Destination's errors;
// ErrInvalidFileRecord; ErrOutsideDestination; "file already exists" (IsExist) under
// "error"; "restore stream incomplete: " wrapping the read error after the last file;
// ErrStreamIncomplete; ErrUnexpectedData; ErrCancelled; the file system's errors,
// attributes as "SetFileAttributes: <cause>". There is no roll-back: files
// published before a failure stay. The stage folder and a pending temporary file
// beside a target are removed on every way out. The stream's error trailer is the
// caller's to read.
Result<> Receive(std::stop_token cancel, ByteSource& source, std::string_view destination,
                 bool exact, std::string_view conflict, const ProgressFunc& progress,
                 const ReceiveEnv& env = {});

// The error a restore job reports after Receive failed with `receive_error`: when
// the reply's error trailer `trailer` (still query-escaped) is not empty and
// unescapes, "復元データの展開に失敗しました: " and the sender's text, with the
// receiver's error kept as the cause; otherwise `receive_error` itself.
Error ReceiveFailure(const Error& receive_error, std::string_view trailer);

// The first free numbered variant of Windows path `path`: stem, " (n)" and the
// extension (the text from the last "." after the last separator), for n = 1, 2, ...,
// the first candidate for which `taken` is false. C:\out\a.txt gives
// C:\out\a (1).txt, C:\out\archive.tar.gz C:\out\archive.tar (1).gz.
std::string renamedPath(std::string_view path,
                        const std::function<bool(const std::string&)>& taken);

// The extended-length form of absolute Windows path `path`: unchanged when it
// begins "\\?\"; "\\?\UNC\" in place of the two leading backslashes of a UNC path;
// else "\\?\" in front. A path that is not absolute fails with
// ErrInvalidDestination.
Result<std::string> movePath(std::string_view path);

}  // namespace kv::spyglass::transfer
