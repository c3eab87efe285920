/*
 * Compares the disk and network forms of a record list with bytes packed by Python's struct
 * module, then feeds it damaged bytes, failing saves and a writer that is killed half-way. The
 * fixture enters a sandbox folder and builds the tag id table before each test, so a bare name
 * such as list.met and path("list.met") mean the same file. Owning lists delete their records at
 * the end of a scope, while plain lists only link to records held elsewhere. Messages are
 * collected in ui and compared word for word, so rewording one breaks these tests.
 */
#include "meta/metalist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/kill_loop.h"
#include "tests/support/sandbox.h"
#include "tests/support/serialized_bytes.h"
#include "zumin/file/file.h"

namespace {

using vxtest::disk_bytes;
using vxtest::network_bytes;
using vxtest::read_disk;
using vxtest::read_network;

// A list element named by its Name tag.
Meta* named(const char* name) {
    // The record comes from the heap because the list it is added to will delete it.
    Meta* m = new Meta();
    m->setSpecialTag(1, name);
    return m;
}

// The names of the elements, in order.
std::string namesOf(const MetaList& l) {
    std::string out;
    for (int i = 0; i < l.count(); ++i) {
        // This is the tag that named() sets through setSpecialTag(1, ...). A record without it
        // shows as "?", so a lost name cannot pass for a shorter list.
        const char* name = static_cast<const char*>(l.get(i)->tagValue("\x01", MetaTag::kString));
        if (!out.empty()) out += ' ';
        out += name ? name : "?";
    }
    return out;
}

// Owns its elements for the test's sake.
struct OwningList : MetaList {
    // The records must still be linked when this runs. A record may sit in one OwningList only, or
    // it would be deleted twice; further lists over the same records have to be plain MetaLists.
    ~OwningList() override { deleteAll(); }
};

class MetaListTest : public vxtest::SandboxTest {
protected:
    // The base class goes first because it prepares the sandbox that the file tests write into.
    // Verbose output is switched on because the damaged-input test compares it as well.
    void SetUp() override {
        vxtest::SandboxTest::SetUp();
        TagIdTable::build();
        ui.setVerbose(true);
    }
    vxtest::CaptureUI ui;
};

// The disk form is a 0e byte followed by a four-byte count, and the network form is the count
// alone. byteSize() gives the size of the network form, hence 4 and not 5.
TEST_F(MetaListTest, EmptyListForms) {
    OwningList l;
    EXPECT_EQ("0e00000000", vxtest::hex(disk_bytes(l)));
    EXPECT_EQ("00000000", vxtest::hex(network_bytes(l)));
    EXPECT_EQ(4, l.byteSize());
}

TEST_F(MetaListTest, ListFormsMatchStructAndRoundTrip) {
    OwningList l;
    l.add(named("a"));
    l.add(named("bc"));
    // Adding null must leave no trace: the expected bytes below still announce two elements.
    l.add(nullptr);
    std::vector<std::string> p = vxtest::py_pack_many({
        {"<BI", "0x0e", "2"},
        {"<I", "2"},
        {"<IBH1sH1s", "1", "2", "1", "x:01", "1", "s:a"},
        {"<IBH1sH2s", "1", "2", "1", "x:01", "2", "s:bc"},
    });
    // Both forms share the element bytes and differ only in the head. An element is a four-byte
    // tag count, then a type byte, a two-byte name length, the name, a two-byte value length and
    // the value. That makes 11 bytes for "a" and 12 for "bc", so the network form has 4 + 11 + 12
    // = 27 bytes and the disk form 28.
    std::string disk = p[0] + p[2] + p[3], network = p[1] + p[2] + p[3];
    EXPECT_EQ(vxtest::hex(disk), vxtest::hex(disk_bytes(l)));
    EXPECT_EQ(vxtest::hex(network), vxtest::hex(network_bytes(l)));
    EXPECT_EQ(static_cast<int>(network.size()), l.byteSize());

    OwningList back;
    ASSERT_TRUE(read_disk(back, disk));
    EXPECT_EQ("a bc", namesOf(back));
    OwningList fromNet;
    // The reader works on the string's own buffer, so network must stay alive and unchanged until
    // fromNetwork() is done.
    zu_ram_file_class in(&network[0], static_cast<unsigned>(network.size()), 0);
    ASSERT_TRUE(fromNet.fromNetwork(&in));
    EXPECT_EQ("a bc", namesOf(fromNet));
    EXPECT_EQ("", ui.errors());
}

// A failed read returns false but keeps the elements that were complete before the damage. A wrong
// first byte or a cut head fails silently; once the count is known, the verbose line gives the
// announced count and the number of elements read, as in "#:3, n=1" for damage in the second of
// three.
TEST_F(MetaListTest, DamagedListsKeepWhatWasRead) {
    std::vector<std::string> p = vxtest::py_pack_many({
        {"<BI", "0x0e", "3"},
        {"<IBH1sH1s", "1", "2", "1", "x:01", "1", "s:a"},
        {"<IBH1sH1s", "1", "2", "1", "x:01", "1", "s:b"},
        {"<IBH1s", "1", "12", "1", "s:c"},  // a tag of an unknown type
    });
    struct {
        const char* label;
        std::string bytes;
        bool ok;
        const char* names;
        const char* errors;
        const char* verbose;
    } cases[] = {
        {"first byte 0f", "\x0f" + p[0].substr(1) + p[1], false, "", "", ""},
        {"third element missing", p[0] + p[1] + p[2], false, "a b", "ERROR: MetaList::fromDisk()\n",
         "meta #:3, n=2\n"},
        {"second element damaged", p[0] + p[1] + p[3], false, "a",
         "ERROR: unknown type MetaTag::makeTag() 12\nerror in tag from bytes\nERROR: Meta::fromDisk()\n"
         "ERROR: MetaList::fromDisk()\n",
         "meta #:3, n=1\n"},
        {"cut in the count", p[0].substr(0, 3), false, "", "", ""},
        {"nothing at all", "", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OwningList l;
        ui.clear();
        // The list is fresh in each round and ui was just cleared, so names and messages can only
        // come from this case.
        EXPECT_EQ(c.ok, read_disk(l, c.bytes));
        EXPECT_EQ(c.names, namesOf(l));
        EXPECT_EQ(c.errors, ui.errors());
        EXPECT_EQ(c.verbose, ui.verbose());
    }
    // The network form reports on the verbose output only.
    OwningList l;
    // Dropping the 0e byte turns the disk head into the network head. The count stays 3, so the
    // same damage in the second element is met with n=1.
    std::string net = p[0].substr(1) + p[1] + p[3];
    zu_ram_file_class in(&net[0], static_cast<unsigned>(net.size()), 0);
    ui.clear();
    EXPECT_FALSE(l.fromNetwork(&in));
    EXPECT_EQ("a", namesOf(l));
    EXPECT_EQ("ERROR: unknown type MetaTag::makeTag() 12\nerror in tag from bytes\n", ui.errors());
    EXPECT_EQ("ERROR: Meta::fromNetwork()\nmeta #:3, n=1\nERROR: MetaList::fromNetwork()\n",
              ui.verbose());
}

TEST_F(MetaListTest, SavesRotateThroughTheBackup) {
    OwningList first, second;
    first.add(named("one"));
    second.add(named("two"));
    // With the safe flag the first save has nothing to keep, so no backup appears. The second save
    // turns the old list.met into list.met.bak, and neither leaves its temporary file behind.
    ASSERT_TRUE(first.saveFile("list.met", true));
    EXPECT_EQ(disk_bytes(first), vxtest::read_file(path("list.met")));
    EXPECT_FALSE(vxtest::file_exists(path("list.met.bak")));
    EXPECT_FALSE(vxtest::file_exists(path("list.met.tmp")));
    ASSERT_TRUE(second.saveFile("list.met", true));
    EXPECT_EQ(disk_bytes(second), vxtest::read_file(path("list.met")));
    EXPECT_EQ(disk_bytes(first), vxtest::read_file(path("list.met.bak")));
    EXPECT_FALSE(vxtest::file_exists(path("list.met.tmp")));
    // Without the safe flag the file is written in place.
    ASSERT_TRUE(first.saveFile("plain.met", false));
    EXPECT_EQ(disk_bytes(first), vxtest::read_file(path("plain.met")));
    // A null name is refused with false, even with a list that could be saved.
    EXPECT_FALSE(first.saveFile(nullptr, true));
}

// The good record comes before the bad one, so the save breaks down after some output was already
// made. Both files must survive that, which means neither may be touched until the new content is
// complete.
TEST_F(MetaListTest, FailedSaveLeavesBothFiles) {
    vxtest::write_file(path("list.met"), "current");
    vxtest::write_file(path("list.met.bak"), "previous");
    OwningList l;
    l.add(named("ok"));
    Meta* bad = new Meta();
    // A name with no stored form fails the record half-way.
    bad->addTag(MetaTag::makeTag(2, std::string(70000, 'n').c_str(), "v"));
    l.add(bad);
    EXPECT_FALSE(l.saveFile("list.met", true));
    // The tag stops its record, the record stops the list.
    EXPECT_EQ("ERROR: Serializable::saveList()3\nERROR: Serializable::saveList()3\n", ui.errors());
    EXPECT_EQ("current", vxtest::read_file(path("list.met")));
    EXPECT_EQ("previous", vxtest::read_file(path("list.met.bak")));
    EXPECT_FALSE(vxtest::file_exists(path("list.met.tmp")));
}

TEST_F(MetaListTest, LoadFallsBackToTheBackup) {
    OwningList one, two;
    one.add(named("a"));
    two.add(named("b"));
    two.add(named("c"));
    const std::string good = disk_bytes(one), backup = disk_bytes(two);
    std::string secondDamaged = disk_bytes(two);
    // The last element takes 11 bytes and its type byte stands at offset 4, so it lies 11 - 4 = 7
    // bytes before the end. The value 12 is the unknown type used in the damaged-list test, and
    // the first element "b" stays readable.
    secondDamaged[secondDamaged.size() - 7] = 0x0c;  // the second element's tag type
    const std::string none = "(none)";
    struct {
        const char* label;
        // The marker text is distinct from any content used here, so a file that is missing and a
        // file that is damaged stay separate cases.
        std::string main;  // "(none)": no file
        std::string bak;
        bool ok;
        // A fallback must drop what the main file already gave: the damaged main file yields "b"
        // first, yet the result is "x b c" and not "x b b c". If the backup fails too, its
        // readable part stays, giving "x b" together with false.
        const char* names;
        bool bakReplaced;  // by a copy of the main file
    } cases[] = {
        {"main file good", good, backup, true, "x a", true},
        {"main file good, no backup", good, none, true, "x a", true},
        {"main file begins with 0f", "\x0f", backup, true, "x b c", false},
        {"second element damaged", secondDamaged, backup, true, "x b c", false},
        {"no main file", none, backup, true, "x b c", false},
        {"neither file", none, none, false, "x", false},
        {"both damaged", "\x0f", secondDamaged, false, "x b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Loading a good main file writes the backup, so both files are removed before each case
        // or one case would feed the next.
        unlink(path("list.met").c_str());
        unlink(path("list.met.bak").c_str());
        if (c.main != none) vxtest::write_file(path("list.met"), c.main);
        if (c.bak != none) vxtest::write_file(path("list.met.bak"), c.bak);
        OwningList l;
        l.add(named("x"));  // what the list held stays
        EXPECT_EQ(c.ok, l.loadFile("list.met"));
        EXPECT_EQ(c.names, namesOf(l));
        // Loading must leave the main file as it was, even when it is damaged, and must not create
        // it from the backup when it is missing.
        if (c.main != none) {
            EXPECT_EQ(c.main, vxtest::read_file(path("list.met")));
        } else {
            EXPECT_FALSE(vxtest::file_exists(path("list.met")));
        }
        if (c.bakReplaced) {
            EXPECT_EQ(c.main, vxtest::read_file(path("list.met.bak")));
        } else if (c.bak != none) {
            EXPECT_EQ(c.bak, vxtest::read_file(path("list.met.bak")));
        } else {
            EXPECT_FALSE(vxtest::file_exists(path("list.met.bak")));
        }
        EXPECT_FALSE(vxtest::file_exists(path("list.met.tmp")));
    }
    EXPECT_FALSE(OwningList().loadFile(nullptr));
}

TEST_F(MetaListTest, ListOperations) {
    Meta* a = named("a");
    Meta* b = named("b");
    Meta* c = named("c");
    OwningList owner;
    owner.add(a);
    owner.add(b);
    owner.add(c);

    // The view shares its records with owner and must not delete them. It is declared later, so it
    // is destroyed first, while the records still exist.
    MetaList view;
    view.appendAll(&owner);
    view.appendAll(nullptr);
    EXPECT_EQ("a b c", namesOf(view));
    MetaList some;
    some.add(b);
    // Removal goes by record, and order is kept: taking b out of "a b c" leaves "a c", and adding
    // it again puts it at the end. A null list changes nothing in either direction.
    view.removeAll(&some);
    view.removeAll(nullptr);
    EXPECT_EQ("a c", namesOf(view));
    LL plain;
    plain.append(b);
    view.appendFromList(&plain);
    EXPECT_EQ("a c b", namesOf(view));

    OwningList copies;
    copies.copyFrom(&view);
    EXPECT_EQ("a c b", namesOf(copies));
    // The copy holds new records, which is why copies may own them while owner still owns the
    // originals.
    EXPECT_NE(copies.get(0), a);
    copies.copyFrom(nullptr);
    // Copying a list onto itself must neither empty nor double it, and null leaves it as it was.
    copies.copyFrom(&copies);
    EXPECT_EQ("a c b", namesOf(copies));

    view.compactAll();
    // The change is visible through a because the view works on the shared records themselves.
    EXPECT_TRUE(a->tagAt(0)->isCompact());
    view.uncompactAll();
    EXPECT_FALSE(a->tagAt(0)->isCompact());

    view.printAll();
    EXPECT_EQ("\nMeta (0)Name: a\n\nMeta (1)Name: c\n\nMeta (2)Name: b\n", ui.printed());
    view.clear();
    some.clear();
    EXPECT_EQ(0, view.count());
    EXPECT_EQ(3, owner.count());  // unlinking never deletes
}

// A list whose elements are a record class of its own.
struct Tagged : Meta {
    // The mark is set whether or not the base read succeeds, and the result of the base read is
    // passed on. Finding the mark later proves that the list called this override.
    bool fromDisk(zu_file* f) override {
        bool ok = Meta::fromDisk(f);
        const int32_t mark = 1;
        setOrAddTag("made", &mark, MetaTag::kInt);
        return ok;
    }
};
struct TaggedList : OwningList {
    // The hook through which the list makes its elements, both when it reads and when it copies.
    Meta* newElement() override { return new Tagged(); }
};

TEST_F(MetaListTest, ReadersBuildTheListsElementClass) {
    OwningList l;
    l.add(named("a"));
    TaggedList t;
    ASSERT_TRUE(read_disk(t, disk_bytes(l)));
    ASSERT_EQ(1, t.count());
    EXPECT_NE(nullptr, dynamic_cast<Tagged*>(t.get(0)));
    EXPECT_EQ(1, t.get(0)->intTag("made"));
    TaggedList copies;
    copies.copyFrom(&l);
    EXPECT_NE(nullptr, dynamic_cast<Tagged*>(copies.get(0)));
}

TEST_F(MetaListTest, DamagedInputsNeverCrashTheReaders) {
    OwningList l;
    l.add(named("a"));
    l.add(named("bcd"));
    const int32_t n = 70000;
    // 70000 does not fit in 16 bits, so the samples also hold an integer tag next to the text
    // tags.
    l.get(1)->setOrAddTag("n", &n, MetaTag::kInt);
    std::string disk = disk_bytes(l), network = network_bytes(l);
    // Each damaged variant gets a new reader and a new list. The return value says whether the
    // variant was accepted, and the owning list frees what a failed read left in it.
    vxtest::run_damaged({disk}, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        OwningList r;
        return r.fromDisk(&in);
    });
    vxtest::run_damaged({network}, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        OwningList r;
        return r.fromNetwork(&in);
    });
}

// The list a saving child writes for counter n: n elements "item <i>",
// each with a payload that makes a save take a while.
constexpr const char* kSaveFolderVariable = "VX_METALIST_SAVE_FOLDER";

std::string itemName(int i) { return "item " + std::to_string(i); }
// The letter depends on the element number, so elements that changed places are noticed: 1 gives
// 'b', 25 gives 'z' and 26 gives 'a'.
std::string payloadFor(int i) { return std::string(300, static_cast<char>('a' + i % 26)); }

void fillList(MetaList& l, int n) {
    for (int i = 1; i <= n; ++i) {
        Meta* m = named(itemName(i).c_str());
        m->setOrAddTag("payload", payloadFor(i).c_str(), MetaTag::kString);
        l.add(m);
    }
}

// "" when the list is what fillList made for some counter, which goes in n.
std::string wholeList(const MetaList& l, int* n) {
    *n = l.count();
    for (int i = 1; i <= l.count(); ++i) {
        const Meta* m = l.get(i - 1);
        const char* name = static_cast<const char*>(m->tagValue("\x01", MetaTag::kString));
        const char* payload = static_cast<const char*>(m->tagValue("payload", MetaTag::kString));
        if (!name || itemName(i) != name) return "element " + std::to_string(i) + " has another name";
        // Only the first 256 of the 300 characters are expected back. The null test comes first
        // because a null pointer cannot be compared with a string.
        if (!payload || payloadFor(i).substr(0, 256) != payload)
            return "element " + std::to_string(i) + " has another payload";
    }
    return "";
}

// The DISABLED_ prefix keeps ordinary runs from entering this endless loop. It is a plain TEST
// without the fixture, since it has to save in the folder named by the parent and not in a sandbox
// of its own.
TEST(MetaListSaveChild, DISABLED_SavesInALoop) {
    const char* folder = getenv(kSaveFolderVariable);
    ASSERT_TRUE(folder);
    AppUI::setCurrent(nullptr);
    const std::string file = std::string(folder) + "/list.met";
    OwningList loaded;
    loaded.loadFile(file.c_str());
    // The element count doubles as the save counter, so a restarted child goes on from the file:
    // after loading 40 elements, it next saves 41.
    int counter = loaded.count();
    for (int n = 1;; ++n) {
        OwningList l;
        fillList(l, ++counter);
        ASSERT_TRUE(l.saveFile(file.c_str(), true));
        printf("saved %d\n", n);
        // Without the flush the line could wait in the buffer and be lost with the process,
        // leaving a finished save unannounced.
        fflush(stdout);
    }
}

TEST_F(MetaListTest, KilledWhileSavingLeavesAReadableFileOrBackup) {
    vxtest::KillLoopOptions loop;
    loop.argv = vxtest::child_test_argv("MetaListSaveChild.DISABLED_SavesInALoop");
    loop.child.env[kSaveFolderVariable] = root();
    loop.rounds = 25;
    int last = 0;
    vxtest::KillLoopResult result = vxtest::kill_loop(loop, [&](int) -> std::string {
        OwningList l;
        if (!l.loadFile(path("list.met").c_str())) return "neither list.met nor its backup read";
        int n = 0;
        std::string wrong = wholeList(l, &n);
        if (!wrong.empty()) return wrong;
        // Every announced save is kept: the list never goes back.
        if (n <= last) return "the list went back to " + std::to_string(n);
        last = n;
        return "";
    });
    EXPECT_EQ("", result.failure);
    // Makes sure that no round was skipped, since an early stop could otherwise look like success.
    EXPECT_EQ(loop.rounds, result.rounds);
}

} // namespace
