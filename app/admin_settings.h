// The admin settings: the port, name and password through which a
// graphical front end controls the client, one process-wide record kept in
// "pref.xml" ("adminDoorPort", "adminName", "adminPass"), and the console
// commands "aport" and "pass" that change it.
//
// The password itself is never kept: "adminPass" holds a salted PBKDF2
// digest, "$pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>" (HMAC-SHA-256,
// 16 bytes of salt from the strong random source, 32-byte digest), or the
// empty text when there is no password. A plain password found in an older
// file is replaced by its digest as soon as it is read. Checks compare in
// constant time and use the count the digest names, so a digest made with
// a lowered count (tests) checks with the same code.
//
// Threads: load at start-up and save at shut-down run on the main thread,
// the commands and the remote login's check on the task thread; the
// record's own lock guards the three values, so a save never races a
// running "pass". Digests are computed outside the lock.
#pragma once

#include <cstdint>

#include "app/servant.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class AdminSettings {
public:
    static constexpr int32_t kDefaultPort = 4663;
    // PBKDF2 iterations of every new digest.
    static constexpr int kIterations = 600000;

    // The process-wide record, built before main.
    static AdminSettings& instance();

    AdminSettings();
    AdminSettings(const AdminSettings&) = delete;
    AdminSettings& operator=(const AdminSettings&) = delete;

    // Reads the three keys from the current options tree: a port that is
    // missing, not a number or outside 1 to 65535 gives 4663, a missing text
    // "". A plain password is replaced by its digest, in the tree and in
    // "pref.xml".
    void load();
    // Writes the three keys into the current options tree (the file follows
    // with the options' save).
    void save();

    int32_t port() const;
    zu_str name() const;
    // The stored form: the digest, or "" without a password.
    zu_str passwordDigest() const;
    bool hasPassword() const;

    void setPort(int32_t port);
    // The name and the digest of the password under a new salt; an empty
    // password leaves no password. False (and both cleared) when no salt
    // could be drawn.
    bool setNameAndPassword(const char* name, const char* password);
    void clear();

    // False without a password; else whether the password's digest under
    // the stored salt equals the stored digest.
    bool checkPassword(const char* received) const;
    // A digest that no password matches (its stored digest is all zeros),
    // with the iteration count of the stored digest (of new digests when
    // none is stored): a check against it takes as long as a real one, so a
    // wrong name is refused no sooner than a wrong password.
    zu_str decoyDigest() const;

    // Whether a stored text is in the digest form (its prefix).
    static bool isDigest(const char* text);
    // A digest of password under a fresh salt; false when the strong random
    // source fails.
    static bool makeDigest(const char* password, zu_str* out);
    // Whether password matches a digest text; false for a malformed one.
    static bool digestMatches(const char* digest, const char* password);
    // The iteration count of new digests: kIterations, unless a test lowers
    // it (to 1 at least) to spare its time; digests already made keep theirs.
    static int iterations();
    static void setIterations(int count);

private:
    mutable zu_mutex lock_;
    zu_str name_;      // under lock_
    zu_str password_;  // the digest or ""; under lock_
    int32_t port_;     // under lock_
};

// True when the line runs a command whose words are secret ("pass"): such
// a line is never echoed, logged or kept.
bool lineCarriesSecret(const char* line);

// "aport [n]": with a number from 1 to 65535 the admin port for the next
// start ("Port will change when you restart."), other numbers (those
// beyond 32 bits too) refused with "Invalid Arguments"; without a number
// the current port is printed.
class SetAdminPortSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "pass name password": both set (the password as its digest); with a word
// missing both are cleared. Prints nothing, except "Invalid Arguments" for
// a word holding a control character, which changes nothing: the name is
// stored in "pref.xml", where XML cannot carry one.
class SetAdminNamePassSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// The same two commands for a text line of arguments (the words after the
// command word), split at blanks, commas, tabs, newlines and double quotes.
// Nothing calls them.
void setAdminPortFromText(const char* arguments);
void setAdminNamePassFromText(const char* arguments);
// load and save in the form of a text callback (the text is ignored).
// Nothing calls them.
void loadAdminSettingsText(const char* text);
void saveAdminSettingsText(const char* text);
