// Entry point of vandrelclc: keeps the command line, runs the client and
// reports an error that escaped it. Returns 1 after an orderly quit too.
#include <cstdio>

#include "app/startup.h"
#include "zumin/error.h"

int main(int argc, char** argv) {
    std::vector<zu_str>& words = argumentList();
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    try {
        runClient();
    } catch (zu_err& e) {
        const char* file = nullptr;
        int line = 0;
        zu_get_error_location(&file, &line);
        if (file)
            printf("Unrecoverable error at %s:%d : %s", file, line, e.message.c_str());
        else
            printf("Unrecoverable error");
    }
    return 1;
}
