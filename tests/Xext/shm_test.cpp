// Xext/shm_test.cpp - MIT-SHM segment records: one attachment shared by
// every id of a shmid, detached at the last reference, and a failed detach
// that still frees the record.
#include "Xext/shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

#include "Xext/ext_records.h"
#include "Xext/swap_message.h"

namespace {

class ShmRecords : public ExtRecords {
protected:
    void TearDown() override {
        ExtRecords::TearDown();
        for (int shmid : created)
            shmctl(shmid, IPC_RMID, NULL);
    }
    // A fresh System V segment, removed after the test.
    int newShmid() {
        int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        EXPECT_GE(shmid, 0);
        created.push_back(shmid);
        return shmid;
    }
    static shmatt_t attachments(int shmid) {
        shmid_ds status{};
        EXPECT_EQ(shmctl(shmid, IPC_STAT, &status), 0);
        return status.shm_nattch;
    }
    // A record named by every id given, attached as ShmAttach would.
    ShmClientSegment *attach(int shmid, std::vector<uint32_t> ids, void *address = NULL) {
        auto *segment = static_cast<ShmClientSegment *>(calloc(1, sizeof(ShmClientSegment)));
        segment->segmentId = ids[0];
        segment->shmid = static_cast<uint32_t>(shmid);
        segment->extraReferences = static_cast<uint16_t>(ids.size() - 1);
        segment->address = address ? address : shmat(shmid, NULL, 0);
        EXPECT_NE(segment->address, reinterpret_cast<void *>(-1));
        append(proxyState->extensions.shmSegments, segment);
        for (uint32_t id : ids)
            EXPECT_EQ(resAdd(id, resKindShmSegment, segment), 1);
        return segment;
    }
    static std::vector<uint32_t> listed() {
        return listIds(proxyState->extensions.shmSegments,
                       [](const ShmClientSegment *s) { return s->segmentId; });
    }

    std::vector<int> created;
};

TEST_F(ShmRecords, LastOfTheIdsDetachesAndUnlinks) {
    int shared = newShmid(), other = newShmid();
    attach(other, {idOf(1)});
    attach(shared, {idOf(2), idOf(3)});
    attach(other, {idOf(4)}); // a second record of the same shmid: list order
    ASSERT_EQ(attachments(shared), 1u);
    ASSERT_EQ(listed(), (std::vector<uint32_t>{idOf(1), idOf(2), idOf(4)}));

    resRemove(idOf(2), 0); // the id that made the record goes first
    EXPECT_EQ(attachments(shared), 1u);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{idOf(1), idOf(2), idOf(4)}));
    EXPECT_EQ(resScreenOfResource(idOf(3)), nullptr);

    resRemove(idOf(3), 0);
    EXPECT_EQ(attachments(shared), 0u);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{idOf(1), idOf(4)}));

    resRemove(idOf(4), 0); // the tail
    EXPECT_EQ(attachments(other), 1u);
    EXPECT_EQ(listed(), std::vector<uint32_t>{idOf(1)});
    resFreeClient(1);
    EXPECT_EQ(attachments(other), 0u);
    EXPECT_EQ(proxyState->extensions.shmSegments, nullptr);
    ASSERT_EQ(resInitRow(1), 1);
}

TEST_F(ShmRecords, FailedDetachIsLoggedAndTheRecordStillGoes) {
    ProblemLog log;
    int notAnAttachment = 0;
    attach(newShmid(), {idOf(1)}, &notAnAttachment);
    resRemove(idOf(1), 0);
    ASSERT_EQ(ProblemLog::entries().size(), 1u);
    EXPECT_EQ(ProblemLog::entries()[0].rfind("shmdt() failed: ", 0), 0u)
        << ProblemLog::entries()[0];
    EXPECT_EQ(ProblemLog::sources()[0], "Xext/shm.c");
    EXPECT_EQ(proxyState->extensions.shmSegments, nullptr);
    EXPECT_EQ(entriesOfKind(resKindShmSegment), 0u);
}

} // namespace
