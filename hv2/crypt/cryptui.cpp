/*
 * Keeps one process-wide pointer to the newest CryptUI; its default handlers print through the
 * current AppUI or hand keys to the key ring.
 */
#include "hv2/crypt/cryptui.h"

#include <atomic>

#include "app/appui.h"
#include "hv2/crypt/keyring.h"

namespace {

std::atomic<CryptUI*> currentCryptUI{nullptr};

} // namespace

CryptUI::CryptUI() { currentCryptUI.store(this); }

CryptUI::~CryptUI() {
    CryptUI* self = this;
    // A plain store here would unset a newer object that had since become current.
    currentCryptUI.compare_exchange_strong(self, nullptr);
}

void CryptUI::needEntropy() {
    if (AppUI* ui = AppUI::current()) ui->printRaw("We need some entropy here\n");
}

void CryptUI::addKey(const char* key, const char* name) { KeyRing::instance().addKey(key, name); }

CryptUI* CryptUI::current() { return currentCryptUI.load(); }
