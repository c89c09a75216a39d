/*
 * Lets startDownload count a part file with unreadable attributes as zero bytes held.
 */
#include "download/file_size.h"

std::int64_t fileSize(const platform::Path& path) { return platform::files::sizeOf(path).value_or(0); }
