// CryptUI: the events of the key machinery (publisher keys and the key
// ring) for the user interface; a base of the console UI. One current
// object: the constructor makes itself current, the destructor clears the
// pointer when it is this one.
#pragma once

class CryptUI {
public:
    CryptUI();
    CryptUI(const CryptUI&) = delete;
    CryptUI& operator=(const CryptUI&) = delete;

    // Virtual operations in the system's order.
    virtual ~CryptUI();
    // Prints "We need some entropy here\n".
    virtual void needEntropy();
    // A key text and the name it goes by, for the key ring.
    virtual void addKey(const char* key, const char* name);
    virtual void keyRingChanged() {}
    virtual void publisherKeyChanged() {}

    static CryptUI* current();
};
