/*
 * Feeds whole messages through WindowsFormText and compares the complete result, so the text
 * around a path is checked along with the path. The rows vary the form of the roots, the
 * characters that end a path and the number of paths in one message.
 */
#include "internal/platform/core/windows_form_text.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(WindowsFormTextTest, NativePathsUnderTheRootReadAsConfigured) {
  struct Case {
    std::string text, native_root, windows_root, want;
  };
  // In the second row both roots end in a separator, which must not show up before the colon. The
  // third has two paths after the first, one of them ended by a quote.
  const std::vector<Case> cases = {
      {"open /mnt/pc/share/repo/encryption/repository-key.json: The file exists",
       "/mnt/pc/share/repo", "\\\\nas\\share\\repo",
       "open \\\\nas\\share\\repo\\encryption\\repository-key.json: The file exists"},
      {"stat /srv/d/Backups: no such file", "/srv/d/Backups/", "D:\\Backups\\",
       "stat D:\\Backups: no such file"},
      {"open /srv/d/x/machines/m/encryption/keyslot.1.json: denied; rename /srv/d/x/a to "
       "\"/srv/d/x/b\"",
       "/srv/d/x", "D:\\x",
       "open D:\\x\\machines\\m\\encryption\\keyslot.1.json: denied; rename D:\\x\\a to "
       "\"D:\\x\\b\""},
      // A drive root keeps its one backslash.
      {"open /srv/d/repository.json: gone", "/srv/d", "D:\\", "open D:\\repository.json: gone"},
      // A sibling folder whose name begins with the root's is left alone.
      {"open /srv/d/x2/f: gone", "/srv/d/x", "D:\\x", "open /srv/d/x2/f: gone"},
      {"no path here", "/srv/d/x", "D:\\x", "no path here"},
      {"open /srv/d/x/f: gone", "", "D:\\x", "open /srv/d/x/f: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WindowsFormText(c.text, c.native_root, c.windows_root), c.want);
  }
}

}  // namespace
}  // namespace kv::platform
