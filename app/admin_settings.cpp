/*
 * Holds the admin port, name and password digest in one locked record, and carries out the
 * commands that change it. The command classes and the plain-text functions only split their
 * arguments; both then go through applyPort or applyNamePass, which check the values and change
 * the record. A new password passes through makeDigest, which draws a salt, derives and formats; a
 * check goes the other way, parsing the stored text and deriving again with its salt and count.
 * load and save move the three values between the record and the current options tree, and do
 * nothing without one.
 */
#include "app/admin_settings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "app/usercommand.h"
#include "zumin/memory/memory.h"
#include "zumin/random.h"

namespace {

// load also tells a digest from a plain password by this prefix. If it changed, digests already
// stored would be taken for plain passwords and hashed again.
const char* const kDigestPrefix = "$pbkdf2-sha256$";
// parseDigest accepts only these exact sizes, 32 hex digits of salt and 64 of digest, so another
// value here makes digests already stored fail every check.
constexpr int kSaltBytes = 16;
constexpr int kDigestBytes = 32;
// Iteration counts a stored digest may name; more would let a changed file
// hold the task thread for minutes at a login.
constexpr long kMaxIterations = 10000000;
const char* const kTextSeparators = " ,\t\n\"";

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

// Built before main, so start-up finds it.
const bool kRecordBuilt = (AdminSettings::instance(), true);

// Atomic because makeDigest reads it without the record's lock. The initial value is a constant,
// so it is in place before kRecordBuilt is worked out.
std::atomic<int> digestIterations{AdminSettings::kIterations};

// setPort stores what it is given, so a caller has to run this test first, as applyPort does.
bool isPort(long long v) { return v >= kLowestPort && v <= kHighestPort; }

// A character that no text in "pref.xml" can hold (XML 1.0 has neither the
// character nor a reference for it).
bool holdsControl(const char* text) {
    for (const char* p = text; p && *p; ++p) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character without this cast.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    }
    return false;
}

void toHex(const unsigned char* bytes, int n, zu_str* out) {
    static const char digits[] = "0123456789abcdef";
    zu_str text;
    for (int i = 0; i < n; ++i) {
        // High half first: the byte 0xa7 gives 10 and then 7, so "a7".
        text.append_char(digits[bytes[i] >> 4]);
        text.append_char(digits[bytes[i] & 15]);
    }
    *out = text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly 2n lower-case hex digits up to end.
bool fromHex(const char* p, const char* end, unsigned char* bytes, int n) {
    // Checked before the loop, which reads p up to index 2n - 1 and would otherwise run past a
    // short text.
    if (end - p != 2 * n) return false;
    for (int i = 0; i < n; ++i) {
        int hi = hexValue(p[2 * i]), lo = hexValue(p[2 * i + 1]);
        // Bytes before the bad digit are already written, so the callers must not use the array
        // after false.
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

bool derive(const char* password, const unsigned char* salt, int iterations, unsigned char* out) {
    // A null password is derived as the empty text.
    const char* p = password ? password : "";
    return PKCS5_PBKDF2_HMAC(p, static_cast<int>(strlen(p)), salt, kSaltBytes, iterations,
                             EVP_sha256(), kDigestBytes, out) == 1;
}

void formatDigest(int iterations, const unsigned char* salt, const unsigned char* digest, zu_str* out) {
    zu_str saltHex, digestHex;
    toHex(salt, kSaltBytes, &saltHex);
    toHex(digest, kDigestBytes, &digestHex);
    // With 600000 iterations the text has 119 characters: 15 of prefix, 6 of count, 32 of salt, 64
    // of digest and the two "$" between them.
    out->format("%s%d$%s$%s", kDigestPrefix, iterations, saltHex.c_str(), digestHex.c_str());
}

// Splits a digest text into its iteration count, salt and digest.
bool parseDigest(const char* text, long* iterations, unsigned char* salt, unsigned char* digest) {
    if (!AdminSettings::isDigest(text)) return false;
    const char* p = text + strlen(kDigestPrefix);
    long n = 0;
    const char* start = p;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Tested at each digit, so n is at most 10000000 before the next step and at most
        // 100000009 after it, which fits even a 32-bit long however many digits follow.
        if (n > kMaxIterations) return false;
        ++p;
    }
    // Refuses an absent count, a count of 0 and a count followed by anything but "$".
    if (p == start || n < 1 || *p != '$') return false;
    const char* saltStart = ++p;
    const char* saltEnd = strchr(saltStart, '$');
    if (!saltEnd || !fromHex(saltStart, saltEnd, salt, kSaltBytes)) return false;
    const char* digestStart = saltEnd + 1;
    // The digest must reach the end of the text, so even one trailing blank or newline makes the
    // whole text malformed.
    if (!fromHex(digestStart, digestStart + strlen(digestStart), digest, kDigestBytes)) return false;
    *iterations = n;
    return true;
}

void print(const zu_str& text) {
    if (AppUI* ui = AppUI::current()) ui->print("%s", text.c_str());
}

// What the argument of "aport" was.
enum class PortWord { none, number, outOfRange };

// The effects of "aport" once its argument has been read.
void applyPort(PortWord word, int32_t port) {
    AdminSettings& settings = AdminSettings::instance();
    if (word == PortWord::none) {
        if (AppUI* ui = AppUI::current()) ui->print("%d", settings.port());
        return;
    }
    // 65536 arrives as a number and fails isPort; a value beyond 32 bits arrives as outOfRange,
    // with port still 0.
    if (word == PortWord::outOfRange || !isPort(port)) {
        print(uiText("STRINGS_INVALID_ARGUMENTS"));
        return;
    }
    // The admin door keeps its port until the next start.
    settings.setPort(port);
    print(uiText("portWillChange"));
}

// The effects of "pass" once its words have been read (null: missing).
void applyNamePass(const char* name, const char* password) {
    AdminSettings& settings = AdminSettings::instance();
    if (!name || !password) {
        settings.clear();
        return;
    }
    if (holdsControl(name) || holdsControl(password)) {
        print(uiText("STRINGS_INVALID_ARGUMENTS"));
        return;
    }
    // The call stands first in the condition, so the password is set with or without a UI; only
    // the message depends on one.
    if (!settings.setNameAndPassword(name, password) && AppUI::current())
        AppUI::current()->printError(
            "%s\n", XMLStringTable::instance().lookup(
                        "adminPassNotSet", "The password could not be set: no secure random source."));
}

} // namespace

AdminSettings& AdminSettings::instance() {
    static AdminSettings settings;
    return settings;
}

AdminSettings::AdminSettings() : port_(kDefaultPort) {}

int32_t AdminSettings::port() const {
    zu_mutex_guard hold(lock_);
    return port_;
}

zu_str AdminSettings::name() const {
    // The result is built before the guard is released, so the caller gets a value of its own that
    // a later "pass" does not change.
    zu_mutex_guard hold(lock_);
    return name_;
}

zu_str AdminSettings::passwordDigest() const {
    zu_mutex_guard hold(lock_);
    return password_;
}

bool AdminSettings::hasPassword() const {
    zu_mutex_guard hold(lock_);
    return !password_.is_empty();
}

void AdminSettings::setPort(int32_t port) {
    zu_mutex_guard hold(lock_);
    port_ = port;
}

bool AdminSettings::setNameAndPassword(const char* name, const char* password) {
    zu_str digest;
    // An empty or null password counts as success and leaves digest empty, which the record reads
    // as having no password.
    bool ok = !password || !*password || makeDigest(password, &digest);
    zu_mutex_guard hold(lock_);
    // Both change under one hold, so save cannot write the new name beside the old digest. After a
    // failure both are empty, so the old password does not live on under the new name.
    name_ = ok ? name : "";
    password_ = digest;
    return ok;
}

void AdminSettings::clear() {
    zu_mutex_guard hold(lock_);
    name_ = "";
    password_ = "";
}

bool AdminSettings::checkPassword(const char* received) const {
    // The check works on a copy, so the slow derivation runs without the lock. With no digest
    // stored, every received text is refused, the empty one too.
    zu_str digest = passwordDigest();
    return !digest.is_empty() && digestMatches(digest.c_str(), received);
}

zu_str AdminSettings::decoyDigest() const {
    long count = iterations();
    unsigned char salt[kSaltBytes];
    unsigned char digest[kDigestBytes];
    zu_str stored = passwordDigest();
    // Only the count is wanted from the stored text. If 600000 is stored while new digests use 1,
    // the decoy names 600000; with nothing stored or a malformed text it names 1.
    if (!parseDigest(stored.c_str(), &count, salt, digest)) count = iterations();
    // Salt and digest of zeros: PBKDF2 gives no password an all-zero
    // digest (a chance of 2^-256).
    memset(salt, 0, sizeof salt);
    memset(digest, 0, sizeof digest);
    zu_str decoy;
    formatDigest(static_cast<int>(count), salt, digest, &decoy);
    return decoy;
}

bool AdminSettings::isDigest(const char* text) {
    // Only the prefix is tested. A text that has it but is malformed further on is kept by load as
    // it stands, and digestMatches then refuses it.
    return text && strncmp(text, kDigestPrefix, strlen(kDigestPrefix)) == 0;
}

bool AdminSettings::makeDigest(const char* password, zu_str* out) {
    if (!out) return false;
    unsigned char salt[kSaltBytes];
    unsigned char digest[kDigestBytes];
    // On failure out is left untouched; load and setNameAndPassword rely on this to end up with an
    // empty digest.
    if (!zu_strong_random_bytes(salt, sizeof salt)) return false;
    // Read once, so the count written into the text is the one used to derive, even if
    // setIterations runs in between.
    const int count = iterations();
    if (!derive(password, salt, count, digest)) return false;
    formatDigest(count, salt, digest, out);
    OPENSSL_cleanse(digest, sizeof digest);
    return true;
}

bool AdminSettings::digestMatches(const char* digest, const char* password) {
    long iterations = 0;
    unsigned char salt[kSaltBytes];
    unsigned char stored[kDigestBytes];
    unsigned char computed[kDigestBytes];
    if (!parseDigest(digest, &iterations, salt, stored)) return false;
    if (!derive(password, salt, static_cast<int>(iterations), computed)) return false;
    // An ordinary memcmp may stop at the first difference, and its time would then tell how many
    // leading bytes agree.
    bool same = CRYPTO_memcmp(stored, computed, kDigestBytes) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return same;
}

int AdminSettings::iterations() { return digestIterations.load(); }

void AdminSettings::setIterations(int count) {
    // Held within what parseDigest accepts, or new digests could not be checked: 0 becomes 1 and
    // 20000000 becomes 10000000.
    digestIterations.store(count < 1 ? 1 : count > kMaxIterations ? static_cast<int>(kMaxIterations) : count);
}

void AdminSettings::load() {
    AppOptions* options = AppOptions::current();
    if (!options) return;
    int port = kDefaultPort;
    // The default is set again because getInt may have stored a number outside the range: 70000
    // gives 4663.
    if (!options->getInt(OptionKeys::kAdminDoorPort, &port) || !isPort(port)) port = kDefaultPort;
    const char* name = options->getText(OptionKeys::kAdminName);
    zu_secureStr stored(options->getText(OptionKeys::kAdminPass));
    zu_str digest;
    bool replaced = false;
    if (!stored.is_empty() && !isDigest(stored.c_str())) {
        // A password written in the clear by an older client: from now on
        // only its digest is kept (none when no salt can be drawn).
        makeDigest(stored.c_str(), &digest);
        // Set even when makeDigest failed, so that the empty text replaces the plain password in
        // the tree below.
        replaced = true;
    } else {
        digest = stored;
    }
    {
        // The braces end this hold before the options are saved, so readers of the record do not
        // wait for the file.
        zu_mutex_guard hold(lock_);
        port_ = port;
        name_ = name ? name : "";
        password_ = digest;
    }
    if (replaced) {
        options->setText(OptionKeys::kAdminPass, digest.c_str());
        options->save();
    }
}

void AdminSettings::save() {
    AppOptions* options = AppOptions::current();
    if (!options) return;
    zu_mutex_guard hold(lock_);
    options->setInt(OptionKeys::kAdminDoorPort, port_);
    options->setText(OptionKeys::kAdminName, name_.c_str());
    options->setText(OptionKeys::kAdminPass, password_.c_str());
}

bool lineCarriesSecret(const char* line) {
    UserCommand command(line);
    return zu_stricmp(command.word().c_str(), "pass") == 0;
}

void SetAdminPortSC::execute(UserCommand& command) {
    int32_t port = 0;
    bool tooLarge = false;
    bool haveNumber = command.nextInt(&port, &tooLarge);
    applyPort(haveNumber ? PortWord::number : tooLarge ? PortWord::outOfRange : PortWord::none, port);
}

void SetAdminNamePassSC::execute(UserCommand& command) {
    // Read in two statements because the order in which a call's arguments are evaluated is not
    // fixed, and the name must be taken first.
    const char* name = command.nextWord();
    const char* password = command.nextWord();
    applyNamePass(name, password);
}

void setAdminPortFromText(const char* arguments) {
    zu_secureStr line(arguments);
    // A token cannot be longer than its line, so the line's length plus the closing zero is
    // enough.
    char* token = static_cast<char*>(zu_malloc(line.length() + 1));
    int next = zu_next_token(line.c_str(), kTextSeparators, 0, token, line.length() + 1, nullptr);
    int32_t port = 0;
    PortWord word = PortWord::none;
    if (next != 0 && token[0]) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make a good number look too large.
        errno = 0;
        long long v = strtoll(token, &end, 10);
        // The 32-bit test comes before the narrowing: 4294971959 cut to 32 bits would be 4663, a
        // valid port. A word without leading digits, such as "abc", stays none, so the current
        // port is printed.
        if (end != token)
            word = errno == ERANGE || v < INT32_MIN || v > INT32_MAX ? PortWord::outOfRange : PortWord::number;
        if (word == PortWord::number) port = static_cast<int32_t>(v);
    }
    zu_free(token);
    applyPort(word, port);
}

void setAdminNamePassFromText(const char* arguments) {
    zu_secureStr line(arguments);
    int size = line.length() + 1;
    char* name = static_cast<char*>(zu_malloc(size));
    char* password = static_cast<char*>(zu_malloc(size));
    // Both start as empty texts, since password is not filled when the line holds no name.
    name[0] = password[0] = 0;
    int next = zu_next_token(line.c_str(), kTextSeparators, 0, name, size, nullptr);
    bool haveName = next != 0 && name[0];
    bool havePassword = false;
    // next is where the search for the password resumes. If it is not positive the password counts
    // as missing, and applyNamePass clears both values.
    if (haveName && next > 0) {
        next = zu_next_token(line.c_str(), kTextSeparators, next, password, size, nullptr);
        havePassword = next != 0 && password[0];
    }
    applyNamePass(haveName ? name : nullptr, havePassword ? password : nullptr);
    memset(name, 0, static_cast<size_t>(size));
    memset(password, 0, static_cast<size_t>(size));
    zu_free(name);
    zu_free(password);
}

void loadAdminSettingsText(const char*) { AdminSettings::instance().load(); }

void saveAdminSettingsText(const char*) { AdminSettings::instance().save(); }
