// The admin cookie: a secret in a file only this user can read, with which
// a local graphical front end logs in without a password. Written on the
// main thread at start-up (option "-g"), removed by cleanUpAtExit.
#pragma once

// Writes "%s/.hv-auth-cookie-%u" (the temporary folder, the admin port)
// holding a fresh cookie and the process id, and sets
// HOLVANTA_ADMIN_COOKIE to the cookie. On failure prints why; no cookie
// login is then possible.
void writeAdminCookie(int port);

// TMPDIR, TMP or TEMP, the first that is set and not empty; else "/tmp".
const char* temporaryFolder();
