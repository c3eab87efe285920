/*
 * Holds no keys: load only notifies the current CryptUI, and save and addKey change nothing.
 */
#include "hv2/crypt/keyring.h"

#include "hv2/crypt/cryptui.h"

KeyRing& KeyRing::instance() {
    static KeyRing ring;
    return ring;
}

int KeyRing::load() {
    if (CryptUI* ui = CryptUI::current()) ui->keyRingChanged();
    return 0;
}

bool KeyRing::save() { return true; }

void KeyRing::addKey(const char*, const char*) {}
