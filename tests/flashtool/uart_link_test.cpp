// The serial link against the simulated device's serial front end on a real pty.
#include "serial_test_support.h"
#include "transport/uart.h"

#include <gtest/gtest.h>

#include <cstring>

using devsim::FrameRecord;
using devsim::SerialFaults;
using devsim::SerialTrace;
using serialtest::LogCapture;
using serialtest::pattern;
using serialtest::wait_for;
using namespace std::chrono_literals;

namespace {

// g_states_mutex guards g_states. record_state appends to it from whichever thread reports a
// change, and tests read copies of it. SetUp empties it so each test sees only its own changes.
std::mutex g_states_mutex;
std::vector<int> g_states;

// The state callback passed to libuart_open. It first stores the state in g_uart_conn_state, so
// that global always holds the latest report. It then appends the state under the lock, so tests
// can check the full order of changes across threads.
void record_state(int state)
{
    g_uart_conn_state = state;
    std::lock_guard<std::mutex> lock(g_states_mutex);
    g_states.push_back(state);
}

// Returns a copy taken under the lock, so a test can inspect it while the callback keeps
// appending.
std::vector<int> states_seen()
{
    std::lock_guard<std::mutex> lock(g_states_mutex);
    return g_states;
}

// The host's control bytes without the manager's probes and their acknowledgements.
std::vector<uint8_t> session_controls(const SerialTrace &trace)
{
    std::vector<uint8_t> out;
    for (uint8_t b : trace.host_controls)
        if (b != UART_PROBE)
            out.push_back(b);
    return out;
}

// Merges runs of equal neighbours, so {115200, 115200, 3000000, 3000000} becomes {115200,
// 3000000}. Detection tests check the order of rates tried, not how many probes went out at each
// rate.
std::vector<int> collapsed(const std::vector<int> &rates)
{
    std::vector<int> out;
    for (int r : rates)
        if (out.empty() || out.back() != r)
            out.push_back(r);
    return out;
}

// Joins the payloads in trace order, so the bytes carried by all frames can be compared with the
// packet handed to libuart_send.
std::vector<uint8_t> joined_payloads(const std::vector<FrameRecord> &frames)
{
    std::vector<uint8_t> all;
    for (const auto &f : frames)
        all.insert(all.end(), f.payload.begin(), f.payload.end());
    return all;
}

// Faults with one occurrence of the given kind.
SerialFaults once(int SerialFaults::*kind)
{
    SerialFaults f;
    // kind is a pointer to an int member, so once(&SerialFaults::bad_crc) gives default faults
    // with only that counter set to 1.
    f.*kind = 1;
    return f;
}

class UartLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a working pty pair nothing else can run, so the test stops here with the line's
        // own error text.
        ASSERT_TRUE(line.ok()) << line.error();
        {
            std::lock_guard<std::mutex> lock(g_states_mutex);
            g_states.clear();
        }
        // The global is reset before any link opens, so a Connected left over from an earlier test
        // cannot satisfy this test's waits.
        g_uart_conn_state = UART_STATE_DETECTING;
        // The front end runs before any test opens the link, so the manager's first probes find a
        // device to answer them.
        frontend.start();
    }

    void TearDown() override
    {
        // The connection is closed before the front end stops; conn may still be null here when a
        // test never opened it. The tool log is printed only for failed tests.
        libuart_close(conn);
        frontend.stop();
        if (HasFailure())
            fprintf(stderr, "--- tool log ---\n%s", LogCapture::dump().c_str());
    }

    void open_link()
    {
        // record_state becomes the link's callback. Opening must reach Connected within 3 s, and
        // the trace is then cleared so detection probes and answers do not count toward the test's
        // expectations.
        conn = libuart_open(line.slave_path().c_str(), record_state);
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(wait_for([this] { return libuart_status(conn) == UART_STATE_CONNECTED; }, 3s));
        frontend.clear_trace();
    }

    // One exchange the device answers, so the host has had its first frame.
    void warm_up_receive()
    {
        // A 13-byte packet must arrive whole within 1 s; this is the device's first frame on the
        // fresh link.
        std::vector<uint8_t> buf(13);
        device.queue(pattern(13, 99));
        ASSERT_EQ(libuart_recv(conn, buf.data(), 13, 1000), 13);
        // The device notes the frame once it has read the host's ACK.
        ASSERT_TRUE(wait_for([this] { return frontend.trace().device_frames.size() == 1; }, 2s));
        // The warm-up frame and its ACK are dropped from the trace so receive tests count only
        // their own frames.
        frontend.clear_trace();
    }

    LogCapture log;
    devsim::PtyLine line;
    serialtest::QueueDevice device;
    // Members are built in declaration order, so line and device exist before the front end that
    // refers to both; log comes first and is destroyed last.
    devsim::SerialFrontEnd frontend{line, device};
    // Stays null until open_link or a test opens the port; TearDown closes it either way.
    uart_conn *conn = nullptr;
};

// Compares the tool's CRC with a fixed value for the nine ASCII digits and with the simulator's
// own computation, checks that empty input gives 0, and checks three lengths where the two
// implementations must agree.
TEST(UartCrc, MatchesTheReferenceValueAndTheDeviceComputation)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(libuart_crc16(check, sizeof(check)), 0x31C3);
    EXPECT_EQ(devsim::crc16_xmodem(check, sizeof(check)), 0x31C3);
    EXPECT_EQ(libuart_crc16(check, 0), 0);
    for (size_t n : {1u, 176u, 1024u}) {
        auto data = pattern(n, (uint8_t)n);
        EXPECT_EQ(libuart_crc16(data.data(), n), devsim::crc16_xmodem(data.data(), n)) << n;
    }
}

struct FrameCase {
    size_t size;
    // Each pair is the head byte the device should see (UART_SOH or UART_STX) and the payload size
    // of that frame, in order.
    std::vector<std::pair<uint8_t, size_t>> frames; // head and payload length
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.size << " bytes";
}

class UartSendFrames : public UartLink, public ::testing::WithParamInterface<FrameCase> {
};

TEST_P(UartSendFrames, PacketTravelsInTheExpectedFrames)
{
    const FrameCase &c = GetParam();
    open_link();
    auto data = pattern(c.size, 1);

    // A successful send returns the full length, whether it took one frame or several.
    ASSERT_EQ(libuart_send(conn, data.data(), (int)data.size()), (int)c.size);

    SerialTrace t = frontend.trace();
    // Once probes are filtered out, the only control byte in the whole send is one DC1, however
    // many frames follow.
    EXPECT_EQ(session_controls(t), std::vector<uint8_t>{UART_DC1});
    ASSERT_EQ(t.host_frames.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); i++) {
        const FrameRecord &f = t.host_frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(f.head, c.frames[i].first);
        EXPECT_EQ(f.payload.size(), c.frames[i].second);
        // A long frame is always 1029 bytes on the wire; a short one is its payload plus 6, e.g.
        // 31 + 6 = 37.
        EXPECT_EQ(f.wire_len, f.head == UART_STX ? 1029u : f.payload.size() + 6);
        // On a freshly opened link, block numbers start at 1 and rise by one per frame.
        EXPECT_EQ(f.blk, i + 1);
        EXPECT_TRUE(f.blk_ok && f.crc_ok && f.stored);
        EXPECT_EQ(f.reply, UART_ACK);
    }
    EXPECT_EQ(joined_payloads(t.host_frames), data);
    EXPECT_TRUE(t.errors.empty()) << t.errors.front();
}

// Long frames carry 1024 bytes and short frames at most 176, so 1500 splits as 1024, then 476 left
// as 176 + 176 + 124, and 1201 as 1024 + 176 + 1.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UartSendFrames,
    ::testing::Values(FrameCase{31, {{UART_SOH, 31}}}, // a command wrapper: one 37-byte frame
                      FrameCase{176, {{UART_SOH, 176}}},
                      FrameCase{1024, {{UART_STX, 1024}}},
                      FrameCase{2048, {{UART_STX, 1024}, {UART_STX, 1024}}},
                      FrameCase{1500,
                                {{UART_STX, 1024}, {UART_SOH, 176}, {UART_SOH, 176}, {UART_SOH, 124}}},
                      FrameCase{1201, {{UART_STX, 1024}, {UART_SOH, 176}, {UART_SOH, 1}}}));

TEST_F(UartLink, BlockNumbersContinueAcrossCallsAndSkipZero)
{
    open_link();
    // The first call fills blocks 1 to 254 with 1024-byte frames; the second needs two more,
    // numbered 255 and then 1, never 0.
    auto first = pattern(254 * 1024, 2);
    auto second = pattern(2 * 1024, 3);

    ASSERT_EQ(libuart_send(conn, first.data(), (int)first.size()), (int)first.size());
    ASSERT_EQ(libuart_send(conn, second.data(), (int)second.size()), (int)second.size());

    SerialTrace t = frontend.trace();
    ASSERT_EQ(t.host_frames.size(), 256u);
    EXPECT_EQ(t.host_frames[0].blk, 1);
    EXPECT_EQ(t.host_frames[253].blk, 254);
    EXPECT_EQ(t.host_frames[254].blk, 255);
    EXPECT_EQ(t.host_frames[255].blk, 1);
    EXPECT_EQ(t.sequence_restarts, 0);
    ASSERT_EQ(t.host_packets.size(), 1u); // the second is still open on the device
    EXPECT_EQ(t.host_packets[0], first);
    EXPECT_TRUE(t.errors.empty()) << t.errors.front();
}

// naks is how many of the host's frames the device refuses; the expectations are the return value
// of libuart_send and the number of frames the device saw.
struct SendReplyCase {
    const char *name;
    int naks;
    int expect_sent;
    int expect_attempts;
};

void PrintTo(const SendReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class UartSendReplies : public UartLink, public ::testing::WithParamInterface<SendReplyCase> {
};

TEST_P(UartSendReplies, FrameIsSentAgainAfterEachNonAck)
{
    const SendReplyCase &c = GetParam();
    open_link();
    auto data = pattern(100, 4);
    SerialFaults f;
    // The device NAKs the first c.naks frames it receives and acknowledges the rest.
    f.nak_host_frames = c.naks;
    frontend.inject(f);

    EXPECT_EQ(libuart_send(conn, data.data(), (int)data.size()), c.expect_sent);

    SerialTrace t = frontend.trace();
    // Every attempt, including retries, carries the first frame's block number, so a NAKed frame
    // is repeated rather than renumbered.
    ASSERT_EQ((int)t.host_frames.size(), c.expect_attempts);
    for (const auto &fr : t.host_frames)
        EXPECT_EQ(fr.blk, t.host_frames[0].blk);
    EXPECT_EQ(libuart_status(conn), UART_STATE_CONNECTED);
}

// With nine NAKs the tenth attempt is acknowledged and all 100 bytes count as sent; with ten, all
// ten attempts are refused and the call returns 0. In both cases the link stays Connected.
INSTANTIATE_TEST_SUITE_P(Naks, UartSendReplies,
                         ::testing::Values(SendReplyCase{"nine_tolerated", 9, 100, 10},
                                           SendReplyCase{"tenth_ends_the_call", 10, 0, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

struct SwitchCase {
    const char *name;
    // One-shot faults the device applies to its answer to the host's DC1; sent says whether the
    // 31-byte packet got through, and controls is the expected sequence of host control bytes.
    SerialFaults faults;
    bool sent;
    std::vector<uint8_t> controls;
    int state_after;
};

void PrintTo(const SwitchCase &c, std::ostream *os)
{
    *os << c.name;
}

class UartModeSwitch : public UartLink, public ::testing::WithParamInterface<SwitchCase> {
};

TEST_P(UartModeSwitch, DeviceAnswerDecidesTheSwitch)
{
    const SwitchCase &c = GetParam();
    open_link();
    auto data = pattern(31, 5);
    frontend.inject(c.faults);

    int sent = libuart_send(conn, data.data(), (int)data.size());

    EXPECT_EQ(sent, c.sent ? 31 : 0);
    SerialTrace t = frontend.trace();
    std::vector<uint8_t> controls = session_controls(t);
    // Comparing only the expected prefix keeps a later manager probe from breaking the test.
    if (controls.size() > c.controls.size()) // the manager may already be probing again
        controls.resize(c.controls.size());
    EXPECT_EQ(controls, c.controls);
    EXPECT_EQ(t.host_frames.size(), c.sent ? 1u : 0u);
    if (c.state_after == UART_STATE_CONNECTED) {
        EXPECT_EQ(libuart_status(conn), UART_STATE_CONNECTED);
    } else {
        // After a refused switch the manager may already have reconnected, so the test looks for a
        // Detecting report in the callback history rather than reading the current state.
        std::vector<int> states = states_seen();
        EXPECT_NE(std::find(states.begin(), states.end(), UART_STATE_DETECTING), states.end());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UartModeSwitch,
    ::testing::Values(
        // 'A' gets an ACK and a second DC1, and the switch succeeds on the next ACK.
        SwitchCase{"attention", once(&SerialFaults::attention_on_switch), true, {UART_DC1, UART_ACK, UART_DC1},
                   UART_STATE_CONNECTED},
        SwitchCase{"noise_before_ack", once(&SerialFaults::noise_on_switch), true, {UART_DC1}, UART_STATE_CONNECTED},
        SwitchCase{"cancel", once(&SerialFaults::cancel_on_switch), false, {UART_DC1}, UART_STATE_DETECTING}),
    [](const auto &info) { return std::string(info.param.name); });

struct RecvCase {
    const char *name;
    // packet is what the device queues, ask the length passed to libuart_recv, and expect_got its
    // expected return value.
    size_t packet;
    int ask;
    SerialFaults faults;
    int timeout_ms;
    int expect_got;
    std::vector<uint8_t> replies; // the host's answer to each frame the device sent
};

void PrintTo(const RecvCase &c, std::ostream *os)
{
    *os << c.name;
}

class UartReceive : public UartLink, public ::testing::WithParamInterface<RecvCase> {
};

TEST_P(UartReceive, HostKeepsEachNewPayloadOnce)
{
    const RecvCase &c = GetParam();
    open_link();
    // The warm-up makes the measured exchange the host's second received frame, so the repeat and
    // skip faults act on a link that already has a sequence.
    warm_up_receive();
    auto packet = pattern(c.packet, 6);
    // Sixty-four guard bytes of 0xEE follow the caller's length; any change to them means the
    // receive wrote past ask.
    std::vector<uint8_t> buf(c.ask + 64, 0xEE);
    device.queue(packet);
    frontend.inject(c.faults);

    int got = libuart_recv(conn, buf.data(), c.ask, c.timeout_ms);

    EXPECT_EQ(got, c.expect_got);
    // Only the bytes the call reports are checked, and they must be the start of the queued
    // packet.
    if (got > 0) {
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got),
                  std::vector<uint8_t>(packet.begin(), packet.begin() + got));
    }
    for (size_t i = c.ask; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xEE) << "written past the caller's length at " << i;
    // The device notes a frame once it has read the host's answer.
    wait_for([&] { return frontend.trace().device_frames.size() >= c.replies.size(); }, 2s);
    SerialTrace t = frontend.trace();
    std::vector<uint8_t> replies;
    for (const auto &f : t.device_frames)
        replies.push_back(f.reply);
    // One reply per frame the device sent, in order; a NAK here means the host refused that frame.
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(libuart_status(conn), UART_STATE_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, UartReceive,
    ::testing::Values(
        RecvCase{"status_wrapper", 13, 13, {}, 1000, 13, {UART_ACK}},
        RecvCase{"long_and_short", 1500, 1500, {}, 1000, 1500,
                 {UART_ACK, UART_ACK, UART_ACK, UART_ACK}},
        // The repeat is acknowledged but not stored: 200 bytes, not 176 + 24 of the repeat.
        RecvCase{"repeated_short_frame", 200, 200, once(&SerialFaults::repeat_frame), 1000, 200,
                 {UART_ACK, UART_ACK, UART_ACK}},
        // NAK for the bad frame, nothing stored from it, the resend fills the buffer.
        RecvCase{"bad_check_value", 200, 200, once(&SerialFaults::bad_crc), 1000, 200, {UART_NAK, UART_ACK, UART_ACK}},
        // Out-of-sequence long frames are acknowledged and dropped.
        RecvCase{"skipped_long_frame", 2048, 2048, once(&SerialFaults::skip_block), 500, 0, {UART_ACK, UART_ACK}},
        // Nothing lands beyond the caller's length.
        RecvCase{"frame_larger_than_room", 300, 200, {}, 1000, 200, {UART_ACK, UART_ACK}}),
    [](const auto &info) { return std::string(info.param.name); });

struct BoundCase {
    const char *name;
    SerialFaults faults;
    size_t packet;
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
    *os << c.name;
}

SerialFaults paced(int ms)
{
    SerialFaults f;
    f.pace_ms = ms;
    return f;
}

SerialFaults silent_device()
{
    // The device answers nothing at all.
    SerialFaults f;
    f.silent = true;
    return f;
}

class UartReceiveBound : public UartLink, public ::testing::WithParamInterface<BoundCase> {
};

// However the device paces or floods the line, a receive gives the port back by its time
// limit plus the write of one acknowledgement byte. The margin here is for a loaded
// machine; the faults would hold the port for many seconds, or for ever.
TEST_P(UartReceiveBound, EndsByItsTimeLimit)
{
    const BoundCase &c = GetParam();
    // The receive limit and the allowed overrun, both in milliseconds; a call must end within 2000
    // ms.
    constexpr int kLimitMs = 1000;
    constexpr long kMarginMs = 1000;
    open_link();
    warm_up_receive();
    device.queue(pattern(c.packet, 11));
    frontend.inject(c.faults);
    std::vector<uint8_t> buf(c.packet);

    // A monotonic clock is used, so changes to the wall clock cannot alter took_ms.
    auto started = std::chrono::steady_clock::now();
    int got = libuart_recv(conn, buf.data(), (int)buf.size(), kLimitMs);
    long took_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();

    // None of these faults lets the whole packet through within the limit.
    EXPECT_LT(got, (int)c.packet);
    EXPECT_LT(took_ms, kLimitMs + kMarginMs);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UartReceiveBound,
    ::testing::Values(
        // 19 bytes, one every 400 ms
        BoundCase{"pacing_a_short_frame", paced(400), 13},
        BoundCase{"pacing_a_long_frame", paced(400), 2048},
        BoundCase{"flooding_after_a_broken_frame", once(&SerialFaults::babble_in_receive), 13},
        BoundCase{"silent", silent_device(), 13}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UartLink, BadCheckValueIsLoggedWithBothValues)
{
    open_link();
    // The receive must be the host's second frame, as in UartReceive, so the bad check value hits
    // a link with a sequence already running.
    warm_up_receive();
    auto packet = pattern(40, 7);
    std::vector<uint8_t> buf(40);
    device.queue(packet);
    frontend.inject(once(&SerialFaults::bad_crc));

    ASSERT_EQ(libuart_recv(conn, buf.data(), 40, 1000), 40);

    // The 40-byte packet fits one short frame, so the CRC of the whole packet is that frame's
    // correct check value.
    uint16_t good = libuart_crc16(packet.data(), packet.size());
    char expect[64];
    // The host must log the value it computed first and the received value, which differs in the
    // lowest bit, second.
    snprintf(expect, sizeof(expect), "CRC16 error, 0x%x != 0x%x", good, good ^ 0x0001);
    EXPECT_TRUE(LogCapture::contains(expect)) << expect;
}

class UartLongWrap : public UartLink, public ::testing::WithParamInterface<bool> {
};

TEST_P(UartLongWrap, LongFramesAcrossBlock255AreAllKept)
{
    open_link();
    warm_up_receive();
    SerialFaults f;
    // false makes the device skip 0 after block 255; true makes it send block 0 next. The host
    // must keep every frame either way.
    f.zero_block_after_255 = GetParam();
    frontend.inject(f);
    // 260 long frames of 1024 bytes; after the warm-up frame, the numbering passes 255 partway
    // through.
    auto packet = pattern(260 * 1024, 8);
    std::vector<uint8_t> buf(packet.size());
    device.queue(packet);

    // The 20 s limit allows for 260 frames of 1029 bytes at the link's rate.
    ASSERT_EQ(libuart_recv(conn, buf.data(), (int)buf.size(), 20000), (int)packet.size());
    EXPECT_EQ(buf, packet);
}

INSTANTIATE_TEST_SUITE_P(DeviceNumbering, UartLongWrap, ::testing::Values(false, true),
                         [](const auto &info) {
                             return std::string(info.param ? "through_zero" : "skipping_zero");
                         });

TEST_F(UartLink, AttentionWhileReceivingDropsToDetectingUntilTheManagerProbes)
{
    open_link();
    frontend.inject(once(&SerialFaults::attention_in_receive));
    std::vector<uint8_t> buf(13);
    device.queue(pattern(13, 9));

    // The device sends attention in the middle of the receive, so the call returns 0 and logs how
    // much it had read.
    EXPECT_EQ(libuart_recv(conn, buf.data(), 13, 1000), 0);
    EXPECT_TRUE(LogCapture::contains("libuart_recv, Got SIG A while reading data, got len 0"));
    std::vector<int> states = states_seen();
    ASSERT_GE(states.size(), 2u);
    // Connected comes from the open; the failed receive's Detecting must be the very next report.
    EXPECT_EQ(states[0], UART_STATE_CONNECTED);
    EXPECT_EQ(states[1], UART_STATE_DETECTING);
    // The host acknowledged the attention signal.
    wait_for([this] { return session_controls(frontend.trace()).size() >= 2; }, 2s);
    std::vector<uint8_t> controls = session_controls(frontend.trace());
    ASSERT_GE(controls.size(), 2u);
    // The receive's opening DC2 comes first, and the host's ACK of the attention follows it.
    EXPECT_EQ(controls[0], UART_DC2);
    EXPECT_EQ(controls[1], UART_ACK);

    // The manager's probe, not the data thread, brings the link back to Connected, and the
    // callback reports it.
    ASSERT_TRUE(wait_for([this] { return libuart_status(conn) == UART_STATE_CONNECTED; }, 3s));
    EXPECT_EQ(g_uart_conn_state.load(), UART_STATE_CONNECTED);
    EXPECT_EQ(libuart_recv(conn, buf.data(), 13, 1000), 13); // the packet is still there
}

TEST_F(UartLink, CancelWhileReceivingEndsTheCallButKeepsTheLink)
{
    open_link();
    frontend.inject(once(&SerialFaults::cancel_in_receive));
    std::vector<uint8_t> buf(13);

    // A cancel ends this one call with 0 but leaves the state Connected, unlike an attention
    // signal.
    EXPECT_EQ(libuart_recv(conn, buf.data(), 13, 1000), 0);
    EXPECT_TRUE(LogCapture::contains("Got CAN from device."));
    EXPECT_EQ(libuart_status(conn), UART_STATE_CONNECTED);
}

TEST_F(UartLink, SilentDeviceFailsTheCallAndTheManagerReconnectsLater)
{
    open_link();
    SerialFaults silent;
    silent.silent = true;
    frontend.inject(silent);
    auto data = pattern(31, 10);

    EXPECT_EQ(libuart_send(conn, data.data(), 31), 0);
    // The switch is tried once and then restarted UART_SWITCH_MAX_RESTARTS times, logging one
    // failed ACK read per attempt.
    EXPECT_EQ(LogCapture::count("Failed to read ACK for DC1_SEND"), 1 + UART_SWITCH_MAX_RESTARTS);
    EXPECT_TRUE(LogCapture::contains("Switch to send mode failed"));
    EXPECT_EQ(libuart_status(conn), UART_STATE_DETECTING);
    // While Detecting, send and receive refuse with -1 at once instead of trying the line.
    EXPECT_EQ(libuart_send(conn, data.data(), 31), -1);
    EXPECT_TRUE(LogCapture::contains("Connection is not ready"));
    EXPECT_EQ(libuart_recv(conn, data.data(), 13, 100), -1);
    EXPECT_TRUE(LogCapture::contains("Connection is not ready yet."));

    // Clearing the faults lets the manager's next probe succeed, after which sending works again.
    frontend.inject(SerialFaults());
    ASSERT_TRUE(wait_for([this] { return libuart_status(conn) == UART_STATE_CONNECTED; }, 5s));
    EXPECT_EQ(g_uart_conn_state.load(), UART_STATE_CONNECTED);
    EXPECT_EQ(libuart_send(conn, data.data(), 31), 31);
}

TEST_F(UartLink, ManagerAcknowledgesAttentionToAProbe)
{
    open_link();
    SerialFaults silent;
    silent.silent = true;
    frontend.inject(silent);
    auto data = pattern(31, 11);
    // The failed send leaves the link Detecting, so the manager starts probing.
    ASSERT_EQ(libuart_send(conn, data.data(), 31), 0);
    // The device now answers a probe with attention, and the manager must acknowledge it and
    // finish connecting.
    frontend.inject(once(&SerialFaults::attention_on_probe));

    ASSERT_TRUE(wait_for([this] { return libuart_status(conn) == UART_STATE_CONNECTED; }, 5s));
    EXPECT_TRUE(LogCapture::contains("Got A from Device, reply ACK"));
    EXPECT_TRUE(frontend.trace().errors.empty());
}

struct DetectCase {
    const char *name;
    bool silent;
    int device_rate;
    // device_rate is the only rate the simulated device answers at; in the cases, 0 goes with a
    // device that answers at the first rate tried.
    int expect_rate;
    int expect_state;
    std::vector<int> probe_rates;
};

void PrintTo(const DetectCase &c, std::ostream *os)
{
    *os << c.name;
}

class UartDetect : public UartLink, public ::testing::WithParamInterface<DetectCase> {
};

TEST_P(UartDetect, OpeningSettlesOnTheRateTheDeviceAnswers)
{
    const DetectCase &c = GetParam();
    SerialFaults f;
    f.silent = c.silent;
    frontend.inject(f);
    frontend.set_device_rate(c.device_rate);

    // libuart_open is called directly rather than through open_link, which would assert Connected
    // and clear the trace of probes.
    conn = libuart_open(line.slave_path().c_str(), record_state);

    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(libuart_get_baudrate(conn), c.expect_rate);
    if (c.expect_state == UART_STATE_CONNECTED)
        EXPECT_TRUE(wait_for([this] { return libuart_status(conn) == UART_STATE_CONNECTED; }, 3s));
    else
        EXPECT_EQ(libuart_status(conn), UART_STATE_DETECTING);
    // The probe rates are checked in order after merging repeats, and each rate tried must also
    // appear in the tool log.
    EXPECT_EQ(collapsed(frontend.trace().probe_rates), c.probe_rates);
    for (int rate : c.probe_rates)
        EXPECT_TRUE(LogCapture::contains("try baudrate " + std::to_string(rate)));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UartDetect,
    ::testing::Values(
        DetectCase{"silent", true, 0, 115200, UART_STATE_DETECTING,
                   {115200, 3000000, 1000000, 921600, 115200}},
        DetectCase{"any_rate", false, 0, 115200, UART_STATE_CONNECTED, {115200}},
        DetectCase{"only_921600", false, 921600, 921600, UART_STATE_CONNECTED,
                   {115200, 3000000, 1000000, 921600}},
        DetectCase{"only_3000000", false, 3000000, 3000000, UART_STATE_CONNECTED,
                   {115200, 3000000}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UartLink, DetectionStartsFromTheRecordedRate)
{
    frontend.set_device_rate(921600);
    open_link();
    ASSERT_EQ(libuart_get_baudrate(conn), 921600);

    frontend.set_device_rate(115200);
    // Detection starts at the recorded 921600, then walks the rest of the list skipping it, and
    // settles where the device now answers.
    EXPECT_EQ(uart_set_default_baudrate(conn), 115200);
    EXPECT_EQ(collapsed(frontend.trace().probe_rates),
              (std::vector<int>{921600, 3000000, 1000000, 115200}));

    frontend.clear_trace();
    // The recorded rate is now 115200, so one probe rate is enough.
    EXPECT_EQ(uart_set_default_baudrate(conn), 115200);
    EXPECT_EQ(collapsed(frontend.trace().probe_rates), std::vector<int>{115200});
}

TEST_F(UartLink, SetMaxBaudrateProgramsThePort)
{
    open_link();
    // The device is moved first, so after the switch the line is already at the new rate.
    frontend.set_device_rate(1000000);
    ASSERT_EQ(libuart_set_max_baudrate(conn, 1000000), 0);
    EXPECT_EQ(libuart_get_baudrate(conn), 1000000);
    // The pty itself must be set to the new rate, not just the tool's record of it.
    EXPECT_EQ(line.host_rate(), 1000000);
    auto data = pattern(300, 12);
    EXPECT_EQ(libuart_send(conn, data.data(), 300), 300);

    // An unsupported rate fails with -1 and leaves the link's rate as it was.
    EXPECT_EQ(libuart_set_max_baudrate(conn, 123456), -1);
    EXPECT_TRUE(LogCapture::contains("Faild to set baudrate"));
    EXPECT_EQ(libuart_get_baudrate(conn), 1000000);
}

struct OpenFailCase {
    const char *name;
    const char *port;
    const char *message;
};

void PrintTo(const OpenFailCase &c, std::ostream *os)
{
    *os << c.name;
}

// No pty or front end is set up here; libuart_open gets a port it cannot use.
class UartOpenFails : public ::testing::TestWithParam<OpenFailCase> {
};

TEST_P(UartOpenFails, NoConnectionAndOneMessage)
{
    // A local capture collects the log of this open call alone.
    LogCapture log;
    EXPECT_EQ(libuart_open(GetParam().port, record_state), nullptr);
    EXPECT_TRUE(LogCapture::contains(GetParam().message)) << LogCapture::dump();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, UartOpenFails,
    ::testing::Values(OpenFailCase{"missing", "/nonexistent/tty", "Failed to open uart: /nonexistent/tty"},
                      OpenFailCase{"not_a_terminal", "/dev/null", "uart set error"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UartNoConnection, CallsRefuseWithoutAConnection)
{
    LogCapture log;
    uint8_t b[4] = {};
    EXPECT_EQ(libuart_send(nullptr, b, 4), -1);
    EXPECT_EQ(libuart_recv(nullptr, b, 4, 10), -1);
    EXPECT_EQ(libuart_status(nullptr), UART_STATE_DETECTING);
    EXPECT_EQ(libuart_get_baudrate(nullptr), -1);
    // Only send and receive log the null connection; status and baud rate fall back to Detecting
    // and -1 without a message.
    EXPECT_EQ(LogCapture::count("Connection is NULL"), 2);
    // Closing a null connection must simply return.
    libuart_close(nullptr);
}

// Both threads change the state: the data thread on a failed receive, the manager on its
// probe. The callback hears every change, in order, and the last word is the real state.
TEST_F(UartLink, StateChangesFromBothThreadsReachTheCallbackInOrder)
{
    open_link();
    auto data = pattern(500, 13);
    std::vector<uint8_t> buf(13);
    const int rounds = 5;

    // Each round drops the link with attention during a receive, then sends until the manager has
    // reconnected.
    for (int i = 0; i < rounds; i++) {
        frontend.inject(once(&SerialFaults::attention_in_receive));
        ASSERT_EQ(libuart_recv(conn, buf.data(), 13, 1000), 0);
        // Keep trying while the manager brings the link back.
        int sent = -1;
        // wait_for calls the lambda repeatedly, so sends made while Detecting return -1 and are
        // retried until a whole 500-byte send succeeds.
        ASSERT_TRUE(wait_for(
            [&] {
                sent = libuart_send(conn, data.data(), (int)data.size());
                return sent == (int)data.size();
            },
            5s));
    }

    std::vector<int> states = states_seen();
    // 5 rounds give 11 reports: Connected at opening, then a Detecting and a Connected from each
    // round, alternating.
    ASSERT_EQ(states.size(), 1u + 2 * rounds); // Connected at opening, then pairs
    for (size_t i = 0; i < states.size(); i++)
        EXPECT_EQ(states[i], i % 2 == 0 ? UART_STATE_CONNECTED : UART_STATE_DETECTING) << i;
    // Because record_state stores the global before taking its lock, the last report it heard must
    // equal the link's real state.
    EXPECT_EQ(g_uart_conn_state.load(), libuart_status(conn));
    // The device counts a packet once the next one begins, so the final round's packet is still
    // open.
    EXPECT_EQ(device.received().size(), (size_t)rounds - 1); // the last is still open
    EXPECT_TRUE(frontend.trace().errors.empty());
}

} // namespace
