/*
 * Keeps two linked lists of self-registering objects and runs their hooks. Constructors push an
 * object onto a list head and destructors unlink it; a thread initialiser passes through both
 * constructors, so it sits on both lists. Start-up makes one pass over the main list per priority
 * and then runs the thread hooks; shutdown runs the thread hooks first, then the priorities
 * downwards.
 */
#include "zumin/init.h"

namespace {

zu_init_class* init_head = nullptr;
zu_thread_init_class* thread_init_head = nullptr;
bool initialised = false;

constexpr int kLevels = 10;

} // namespace

zu_init_class::zu_init_class() {
    next_init = init_head;
    init_head = this;
}

zu_init_class::~zu_init_class() {
    for (zu_init_class** p = &init_head; *p; p = &(*p)->next_init) {
        if (*p == this) {
            *p = next_init;
            break;
        }
    }
    next_init = nullptr;
}

zu_thread_init_class::zu_thread_init_class() {
    next_thread_init = thread_init_head;
    thread_init_head = this;
}

zu_thread_init_class::~zu_thread_init_class() {
    for (zu_thread_init_class** p = &thread_init_head; *p; p = &(*p)->next_thread_init) {
        if (*p == this) {
            *p = next_thread_init;
            break;
        }
    }
    next_thread_init = nullptr;
}

void zu_init_all() {
    for (int level = 0; level < kLevels; ++level) {
        // Within a level the latest registration runs first, as constructors push at the head.
        for (zu_init_class* i = init_head; i; i = i->next_init)
            if (i->priority() == level) i->init();
        // Hooks from level 1 up already see zu_is_initialised() answer true.
        if (level == 0) initialised = true;
    }
    zu_thread_init_all();
}

void zu_thread_init_all() {
    for (zu_thread_init_class* i = thread_init_head; i; i = i->next_thread_init) i->thread_init();
}

void zu_thread_uninit_all() {
    for (zu_thread_init_class* i = thread_init_head; i; i = i->next_thread_init)
        i->thread_uninit();
}

void zu_uninit_all() {
    zu_thread_uninit_all();
    for (int level = kLevels - 1; level >= 0; --level)
        for (zu_init_class* i = init_head; i; i = i->next_init)
            if (i->priority() == level) i->uninit();
    initialised = false;
}

bool zu_is_initialised() { return initialised; }
