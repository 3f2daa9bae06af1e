#pragma once
// Opening files for writing at names someone else may have planted
// something at: a symbolic link is never written through, and a FIFO never
// holds the open until some reader comes.
#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace qbt::platform {

// A new file at `path`, never an older one truncated: whatever non-directory
// stands there (a file someone still maps, a link, a FIFO) is removed first,
// and the file is created with O_EXCL|O_NOFOLLOW, so nothing that appears at
// the name meanwhile is written through either. A directory there is the
// failure EISDIR. The descriptor, or -1 with errno set.
int create_new_file(const std::filesystem::path& path, mode_t mode = 0666);

// `path` opened for writing and emptied, created when missing, when it is a
// regular file; a link there is refused (O_NOFOLLOW) and a FIFO is not
// waited on. The error is the system's text or "not a regular file".
std::expected<UniqueFd, std::string> open_regular_for_writing(const std::filesystem::path& path, mode_t mode);

}  // namespace qbt::platform
