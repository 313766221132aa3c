#pragma once
// Inside platform/ only: the system's own metadata record turned into ours, for the calls that
// take it relative to a folder's descriptor.
#include <sys/stat.h>

#include "platform/file_status.h"

namespace platform {

FileStatus status_from(const struct stat& st);

}  // namespace platform
