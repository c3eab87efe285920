// Entry point of vandrelclc: keeps the command line, runs the client and
// reports an error that escaped it. Exits 0 after an orderly shut-down
// whose saves succeeded; 1 when the final save failed or after an error.
#include <cstdio>
#include <cstring>

#include "app/client/process.h"
#include "app/client/startup.h"
#include "zumin/error.h"

int main(int argc, char** argv) {
    // First thing: no descriptor opened later may become standard input.
    openStandardDescriptors();
    std::vector<zu_str>& words = argumentList();
    // Room for every word at once: a copy made by a growing list would be
    // freed with a password still in it.
    words.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) {
        words.emplace_back(argv[i] ? argv[i] : "");
        // The word list holds it until it has run; the process's own
        // argument area, which others may read, forgets it now.
        if (i > 0 && argv[i] && argumentCarriesSecret(argv[i])) memset(argv[i], 0, strlen(argv[i]));
    }
    // The checks above copied the words; their frames are dead now.
    wipeStackBelow();
    int status = 1;
    try {
        status = runClient();
    } catch (zu_err& e) {
        const char* file = nullptr;
        int line = 0;
        zu_get_error_location(&file, &line);
        if (file)
            printf("Unrecoverable error at %s:%d : %s", file, line, e.message.c_str());
        else
            printf("Unrecoverable error");
    }
    return status;
}
