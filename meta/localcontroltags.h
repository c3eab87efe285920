// The tags of a record that steer what this client does with a download
// (where it is saved, which group shares it, its temp file, its gaps, its
// saved state and parts, its priorities) and the private ones. They are
// written only by this client into its own state files; a record that came from somebody
// else (a peer's file list, a front end's request) must lose every one of
// them before it becomes a download, or the sender would choose the paths
// and the state of that download.
//
// Removed, every occurrence: the names "dd", "ain" and "tempFileName"; names
// that start with byte 9 or 10 (the gap tags); names of one or more digits
// followed by "mod" (the saved state of a part); the special ids 8 (part
// trans), 18 (tempFileName), 19 (upload Priority), 20 (state) and 24
// (Priority); names marked private (first byte 0xFE).
//
// No lock: the caller owns the record.
#pragma once

class Meta;

void stripLocalControlTags(Meta* record);
