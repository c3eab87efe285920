// KeyRing: the publisher keys this client trusts, kept in "keyring.dat" in
// the settings folder. One process-wide ring.
//
// So far only the operations the application calls while it loads and
// saves; the keys themselves (and reading and writing "keyring.dat") come
// with the publisher keys. Until then the ring holds no key and leaves
// "keyring.dat" as it finds it.
#pragma once

class KeyRing {
public:
    KeyRing() = default;
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    static KeyRing& instance();

    // The number of keys read (none yet); tells the current CryptUI that
    // the ring changed.
    int load();
    // Writes nothing yet: true.
    bool save();
    // Takes a key text and its name; without keys yet, nothing.
    void addKey(const char* key, const char* name);
};
