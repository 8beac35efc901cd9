// e2e/recordingprogram.h - the program with its recording extension on
// offer, and the tests' recording tool connected to it. The extension is
// offered once the multimedia profiles are read: an empty file in a
// directory of the test's own serves.
#pragma once

#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/programfixture.h"
#include "support/trelltool.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// The stream the tool got so far, decoded in the tool's byte order with its
// major as the meta opcode, as the tool's library reads it: the setup prefix
// first when its start asked for one, no header with a sequence number past
// the tool's; what is wrong with it ("" for a whole stream; one still
// growing may end inside a block) goes to *fault.
inline RecordStream decodeToolStream(const TrellTool &tool, std::string *fault,
                                     StreamOptions options = StreamOptions())
{
    std::vector<uint8_t> bytes = tool.stream();
    options.msb = tool.msb();
    options.metaOpcode = tool.major();
    options.setupPrefix = (tool.startFlags() & 0x1) != 0;
    options.lastSequence = tool.sequence();
    RecordStream stream;
    *fault = recordStreamDecode(bytes.data(), bytes.size(), options, &stream);
    return stream;
}

struct RecordingProgram : ProgramFixture {
    std::string directory;

    // Makes the directory and its profile file, then starts the program
    // with XMULTIMEDIA_PROFILES naming it before the rest of environment.
    void startRecording(const XvfbOptions &options = XvfbOptions(),
                        const std::vector<std::string> &configuration = {},
                        std::vector<std::string> environment = {})
    {
        char name[] = "/tmp/orttrellXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        std::ofstream(directory + "/multimedia.profiles").close();
        environment.insert(environment.begin(),
                           "XMULTIMEDIA_PROFILES=" + directory + "/multimedia.profiles");
        start(options, configuration, environment);
    }
    void TearDown() override
    {
        ProgramFixture::TearDown();
        if (!directory.empty())
            std::system(("rm -rf '" + directory + "'").c_str());
    }
    std::unique_ptr<TrellTool> connectTool(bool msb = false)
    {
        auto tool = std::make_unique<TrellTool>();
        EXPECT_TRUE(tool->connect(proxy, msb)) << tool->error() << run->log();
        return tool;
    }
    // Starts and waits until the program has taken the start (the reply of
    // a TrellQueryExtension behind it); the number of Recordings then.
    uint32_t startAndWait(TrellTool &tool, const TrellStart &start)
    {
        EXPECT_TRUE(tool.start(start));
        TrellCounters counters{};
        EXPECT_TRUE(tool.query(&counters)) << run->log();
        return counters.recordings;
    }
    // Stops with the reason "done", waits for the status message and reads
    // the whole stream, which must decode without a fault.
    RecordStream stopAndRead(TrellTool &tool)
    {
        EXPECT_TRUE(tool.stop("done"));
        EXPECT_TRUE(tool.waitForStatus()) << run->log();
        std::string fault;
        RecordStream stream = decodeToolStream(tool, &fault);
        EXPECT_EQ(fault, "");
        return stream;
    }
};
