// File helpers: whole-file reads with a size cap, directory creation with mode,
// and atomic replacement through a ".tmp" sibling.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmo {

// Creates the directory and every missing parent with the given mode
// (before the file-creation mask). An existing directory is fine.
Error makeDirs(const std::string& path, mode_t mode);

// Reads at most `limit` bytes of the file.
Result<std::string> readFile(const std::string& path, size_t limit = size_t(64) << 20);

// Replaces `path` in one step: writes `data` to path + ".tmp" (created with
// `mode` or truncated), flushes it to disk, and renames it over `path`.
// Writers of the same path inside this process take turns, so two saves at the
// same moment never share the temporary file. With `exactMode` the file gets
// `mode` whatever the process's file-creation mask.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool exactMode = false);
// The one-step replacement under writeFileAtomic and the root-file writer:
// writes `data` to the sibling `tmp` (opened with `extraOpenFlags` added),
// lets `finish` work on the open file (sync, owner, mode), then renames it
// over `path`. Writers of one path in this process take turns; the sibling is
// removed on any failure.
Error replaceVia(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode,
                 int extraOpenFlags, const std::function<Error(int fd)>& finish);

// Like writeFileAtomic, but first creates the parent directory with mode 0755.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode);

// The text of errno as an Error, prefixed with the operation and path
// ("open /x/y: no such file or directory").
Error errnoError(std::string_view op, const std::string& path, int err);

std::string parentDir(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace velmo
