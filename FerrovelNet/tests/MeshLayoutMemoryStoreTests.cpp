#include <gtest/gtest.h>

#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/tests/TestFiles.h"

using namespace ferrovel;

namespace {

MeshLayoutMemory memoryWith(double x) {
    const ScreenID a(MachineID("A"), "", "builtin"), b(MachineID("B"), "U", "1:2:3");
    MeshLayoutMemory memory;
    memory.record(MeshScreenSet({a, b}), MeshArrangement({MeshSeat{a, 0, 0}, MeshSeat{b, x, 0}}, {}), false);
    return memory;
}

}  // namespace

TEST(InMemoryMeshLayoutMemoryStore, LoadsWhatWasStored) {
    InMemoryMeshLayoutMemoryStore empty;
    EXPECT_EQ(empty.load(), std::nullopt);
    empty.store(memoryWith(100));
    EXPECT_EQ(empty.load(), memoryWith(100));
    InMemoryMeshLayoutMemoryStore seeded(memoryWith(7));
    EXPECT_EQ(seeded.load(), memoryWith(7));
}

TEST(UserDefaultsMeshLayoutMemoryStore, WritesOnItsQueueAndReadsBackOrNothing) {
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    platform::ManualDispatchQueueFactory queues;
    UserDefaultsMeshLayoutMemoryStore store(defaults, queues);
    EXPECT_EQ(store.load(), std::nullopt);

    const std::string garbage = "{not json";
    defaults->set(UserDefaultsMeshLayoutMemoryStore::key,
                  platform::DefaultsValue(platform::DefaultsValue::Data(garbage.begin(), garbage.end())));
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(defaults->dataForKey(UserDefaultsMeshLayoutMemoryStore::key));  // left in place
    defaults->set(UserDefaultsMeshLayoutMemoryStore::key, platform::DefaultsValue(std::string("a string")));
    EXPECT_EQ(store.load(), std::nullopt);

    store.store(memoryWith(100));
    store.store(memoryWith(200));
    EXPECT_EQ(store.load(), std::nullopt);  // nothing written before the queue runs
    queues.runUntilIdle();
    EXPECT_EQ(store.load(), memoryWith(200));
}

TEST(UserDefaultsMeshLayoutMemoryStore, SurvivesAFileBackedDefaultsDatabase) {
    platform::testing::TemporaryFolder folder;
    platform::ManualDispatchQueueFactory queues;
    {
        auto defaults = std::make_shared<platform::FileDefaultsStore>(folder.path(), "app.ferrovel", platform::DefaultsIssueHandler{},
                                                                     std::make_shared<platform::SystemClock>());
        UserDefaultsMeshLayoutMemoryStore store(defaults, queues);
        store.store(memoryWith(321.5));
        queues.runUntilIdle();
    }
    auto reopened = std::make_shared<platform::FileDefaultsStore>(folder.path(), "app.ferrovel", platform::DefaultsIssueHandler{},
                                                                     std::make_shared<platform::SystemClock>());
    EXPECT_EQ(UserDefaultsMeshLayoutMemoryStore(reopened, queues).load(), memoryWith(321.5));
}
