// Module initialisers: objects that register themselves during static
// construction and that the application object runs by priority, 0 to 9, at
// its start (zu_init_all) and in reverse at its end (zu_uninit_all).
// Built before main and walked only by the main thread: no lock.
#pragma once

class zu_init_class {
public:
    zu_init_class();
    virtual int priority() { return 9; }
    virtual void init() {}
    virtual void uninit() {}
    virtual ~zu_init_class();

    zu_init_class* next_init = nullptr;
};

class zu_thread_init_class : public zu_init_class {
public:
    zu_thread_init_class();
    ~zu_thread_init_class() override;
    int priority() override { return 1; }
    virtual void thread_init() {}
    virtual void thread_uninit() {}

    zu_thread_init_class* next_thread_init = nullptr;
};

void zu_init_all();
void zu_thread_init_all();
void zu_thread_uninit_all();
void zu_uninit_all();
bool zu_is_initialised();
