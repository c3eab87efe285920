// zu_stat relative to an open folder, for the folder listing.
#pragma once

struct zu_file_info;

// As zu_stat, for the name within the folder open as folder_fd.
bool zu_stat_at(int folder_fd, const char* name, zu_file_info* out);
