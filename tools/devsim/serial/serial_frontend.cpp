/*
 * Runs one thread that plays the device's side of the framed serial protocol over the pty master.
 * run() takes host bytes through next_byte in polls of 50 ms and passes each one to handle_byte. A
 * 'C' gets an ACK. DC1 opens a session whose frames collect in out_payload_ until the next control
 * byte hands the packet to the device. DC2 sends the device's next packet as frames, each retried
 * until the host answers. Faults, the trace, rates and off-line timing are shared with callers
 * under mutex_, and the other members belong to the thread alone.
 */
#include "serial_frontend.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace devsim {

namespace {

// SOH heads a short frame that carries a length byte; STX heads a long frame of exactly
// LONG_PAYLOAD bytes.
constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t DC1 = 0x11;
constexpr uint8_t DC2 = 0x12;
constexpr uint8_t PROBE = 'C';
constexpr uint8_t SIG_A = 'A';
constexpr uint8_t NOISE = 0x55;

constexpr size_t LONG_PAYLOAD = 1024;
constexpr size_t SHORT_MAX_PAYLOAD = 176;
// Timeouts in milliseconds: the wait for each byte inside a host frame, the wait for the host's
// answer to a device frame, the wait for a full pty to drain, and one idle pass of run().
constexpr int FRAME_BYTE_TIMEOUT_MS = 500;
constexpr int REPLY_TIMEOUT_MS = 1000;
constexpr int MAX_FRAME_ATTEMPTS = 10;
constexpr int WRITE_TIMEOUT_MS = 1000;
constexpr int IDLE_POLL_MS = 50;

// CLOCK_MONOTONIC keeps deadlines steady when the wall clock is changed.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Layout: head, block, complement of block, a length byte for short frames only, payload, CRC high
// byte then low byte. Example: block 3 with a 10-byte payload gives 01 03 FC 0A, then 10 bytes,
// then 2 CRC bytes, 16 bytes in all.
std::vector<uint8_t> build_frame(uint8_t blk, const uint8_t *payload, size_t len, bool bad_crc)
{
    std::vector<uint8_t> frame;
    uint16_t crc = crc16_xmodem(payload, len);

    if (bad_crc)
        crc ^= 0x0100;
    frame.push_back(len == LONG_PAYLOAD ? STX : SOH);
    frame.push_back(blk);
    frame.push_back((uint8_t)~blk);
    if (len != LONG_PAYLOAD)
        frame.push_back((uint8_t)len);
    frame.insert(frame.end(), payload, payload + len);
    frame.push_back((uint8_t)(crc >> 8));
    frame.push_back((uint8_t)crc);
    return frame;
}

// Any packet of exactly 13 bytes that starts with the ASCII letters USBS counts as the status
// wrapper; send_packet uses this to time a line-speed change.
bool is_status_wrapper(const std::vector<uint8_t> &packet)
{
    return packet.size() == 13 && memcmp(packet.data(), "USBS", 4) == 0;
}

} // namespace

// MSB first, polynomial 0x1021, initial value 0, no final XOR; empty input gives 0, and
// "123456789" gives 0x31C3.
uint16_t crc16_xmodem(const uint8_t *data, size_t len)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

SerialFrontEnd::SerialFrontEnd(PtyLine &line, PacketDevice &device) : line_(line), device_(device)
{
}

SerialFrontEnd::~SerialFrontEnd()
{
    stop();
}

void SerialFrontEnd::start()
{
    if (thread_.joinable())
        return;
    if (pipe2(stop_pipe_, O_CLOEXEC))
        return;
    // The pipe must exist before the thread starts, because next_byte polls its read end.
    thread_ = std::thread([this] { run(); });
}

// The wake byte is never read, so every later poll on the pipe sees it too. join() comes before
// close() so that the thread never polls a closed descriptor. After that, close_out_session can
// touch thread-only state from the caller.
void SerialFrontEnd::stop()
{
    if (!thread_.joinable())
        return;
    const char wake = 1;
    (void)!write(stop_pipe_[1], &wake, 1);
    thread_.join();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    stop_pipe_[0] = stop_pipe_[1] = -1;
    // A packet still open when the line stopped was complete as far as the host is
    // concerned (it had its acknowledgements).
    close_out_session();
}

void SerialFrontEnd::inject(const SerialFaults &faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

SerialTrace SerialFrontEnd::trace() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

void SerialFrontEnd::clear_trace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ = SerialTrace();
}

void SerialFrontEnd::keep_payloads(bool keep)
{
    std::lock_guard<std::mutex> lock(mutex_);
    keep_payloads_ = keep;
}

void SerialFrontEnd::set_device_rate(int rate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    device_rate_ = rate;
}

int SerialFrontEnd::device_rate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_rate_;
}

void SerialFrontEnd::go_off_line(int off_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative off_ms means never back: the end time becomes INT64_MAX and back_pending_ stays
    // false. With off_ms 2000 at now 10000, the device ignores the line until 12000.
    off_until_ms_ = off_ms < 0 ? INT64_MAX : now_ms() + off_ms;
    back_pending_ = off_ms >= 0;
    trace_.off_line++;
}

// The pointer to member picks which counter to use; each true result uses up one occurrence, and a
// count of zero or less never fires.
bool SerialFrontEnd::take_fault(int SerialFaults::*count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.*count <= 0)
        return false;
    faults_.*count -= 1;
    return true;
}

void SerialFrontEnd::error(const std::string &what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.errors.push_back(what);
}

// One byte from the host with the line speed the host had set when it arrived: 1, 0 when
// nothing came in time, -1 when the front end stops.
int SerialFrontEnd::next_byte(uint8_t *b, int *rate, int timeout_ms)
{
    // Bytes still in rx_buf_ are served without polling. The deadline is fixed once here, so
    // retries after EAGAIN do not extend the wait.
    int64_t deadline = now_ms() + timeout_ms;

    while (rx_pos_ == rx_len_) {
        struct pollfd fds[2] = {{line_.master(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int64_t left = deadline - now_ms();
        if (left < 0)
            left = 0;
        int rc = poll(fds, 2, (int)left);
        if (rc < 0 && errno == EINTR)
            continue;
        // A stop request wins even when host data arrived in the same poll.
        if (fds[1].revents)
            return -1;
        if (rc <= 0)
            return 0;
        ssize_t n = read(line_.master(), rx_buf_, sizeof(rx_buf_));
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // No host on the line right now.
            struct timespec pause = {0, 10 * 1000000};
            // The 10 ms pause stops a read that fails at once from spinning the thread; the
            // deadline still ends the wait.
            nanosleep(&pause, nullptr);
            if (now_ms() >= deadline)
                return 0;
            continue;
        }
        rx_len_ = (size_t)n;
        rx_pos_ = 0;
        // The speed is sampled once per read, so every byte of one chunk carries the same rate.
        rx_rate_ = line_.host_rate();
        std::lock_guard<std::mutex> lock(mutex_);
        trace_.bytes_from_host += (uint64_t)n;
    }
    *b = rx_buf_[rx_pos_++];
    *rate = rx_rate_;
    return 1;
}

void SerialFrontEnd::write_bytes(const uint8_t *data, size_t len)
{
    size_t done = 0;

    while (done < len) {
        ssize_t n = write(line_.master(), data + done, len - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        struct pollfd pfd = {line_.master(), POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&pfd, 1, WRITE_TIMEOUT_MS) > 0)
            continue;
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.bytes_to_host += done;
}

void SerialFrontEnd::run()
{
    bool was_off = false;

    for (;;) {
        uint8_t b;
        int rate;
        // Each pass takes at most one byte or waits 50 ms, so the end of an off-line period is
        // noticed soon even when the host is silent.
        int rc = next_byte(&b, &rate, IDLE_POLL_MS);
        bool off;
        bool back = false;

        if (rc < 0)
            break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // off is read and back_pending_ is used up under one lock, so a go_off_line call from
            // another thread cannot slip between the two.
            off = now_ms() < off_until_ms_;
            if (!off && back_pending_) {
                back = true;
                back_pending_ = false;
            }
        }
        // The reset runs once, on entry into an off-line period, not on every pass while off.
        if (off && !was_off) {
            // Whatever the host was in the middle of is forgotten.
            out_session_ = false;
            out_payload_.clear();
            out_frames_ = 0;
            host_seq_fresh_ = true;
            await_attention_ack_ = false;
            pending_rate_ = 0;
            leaving_ = false;
            leaving_queue_.clear();
        }
        was_off = off;
        if (back) {
            device_.back_on_link();
            send_attention(false);
        }
        // A byte read while off still reaches handle_byte, which drops it because off_until_ms_
        // has not passed.
        if (rc == 1)
            handle_byte(b, rate);
    }
}

void SerialFrontEnd::handle_byte(uint8_t b, int rate)
{
    bool ignore;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Probe rates are logged before the ignore test, so a probe at the wrong speed is still
        // recorded.
        if (b == PROBE)
            trace_.probe_rates.push_back(rate);
        ignore = faults_.silent || now_ms() < off_until_ms_ ||
                 (device_rate_ && rate != device_rate_);
        if (!ignore && b != SOH && b != STX)
            trace_.host_controls.push_back(b);
    }
    if (ignore)
        return;

    // Only the first handled byte after 'A' counts as its answer. An ACK is consumed; any other
    // byte is counted as unanswered and then handled as usual.
    if (await_attention_ack_) {
        await_attention_ack_ = false;
        if (b == ACK) {
            if (ack_after_attention_)
                write_byte(ACK);
            return;
        }
        // Line-speed detection takes 'A' as an answer without acknowledging it.
        std::lock_guard<std::mutex> lock(mutex_);
        trace_.unanswered_attention++;
    }

    switch (b) {
    case PROBE:
        // A probe ends a DC1 session, so the packet it collected goes to the device before the
        // ACK.
        close_out_session();
        if (take_fault(&SerialFaults::attention_on_probe))
            send_attention(true);
        else
            write_byte(ACK);
        break;
    case DC1:
    case DC2:
        close_out_session();
        answer_mode_byte(b);
        break;
    case SOH:
    case STX:
        read_host_frame(b);
        break;
    default: {
        char text[64];
        snprintf(text, sizeof(text), "unexpected byte 0x%02x", b);
        error(text);
        break;
    }
    }
}

bool SerialFrontEnd::stop_requested_within(int ms)
{
    struct pollfd pfd = {stop_pipe_[0], POLLIN, 0};
    return poll(&pfd, 1, ms) > 0;
}

// A frame head whose block number is no block number, then noise that never pauses long
// enough for the host to call the line quiet.
void SerialFrontEnd::babble()
{
    // Only stop() ends the noise; the device thread stays in this loop until then.
    write_byte(STX);
    do
        write_byte(NOISE);
    while (!stop_requested_within(1));
}

void SerialFrontEnd::send_attention(bool ack_after)
{
    write_byte(SIG_A);
    await_attention_ack_ = true;
    ack_after_attention_ = ack_after;
}

// The faults are checked in order, and a later count is used only when the earlier ones are at
// zero. Noise can come before the normal answer; attention and cancel replace it.
void SerialFrontEnd::answer_mode_byte(uint8_t mode)
{
    if (take_fault(&SerialFaults::attention_on_switch)) {
        send_attention(false);
        return;
    }
    if (take_fault(&SerialFaults::cancel_on_switch)) {
        write_byte(CAN);
        return;
    }
    if (take_fault(&SerialFaults::noise_on_switch))
        write_byte(NOISE);
    // A DC2 is answered inside run_in_session, which writes its own ACK or withholds it.
    if (mode == DC2) {
        run_in_session();
        return;
    }
    write_byte(ACK);
    out_session_ = true;
    out_frames_ = 0;
    out_payload_.clear();
}

// Empty sessions give the device nothing. A rate request from the packet is held in pending_rate_
// until the answer has gone out.
void SerialFrontEnd::close_out_session()
{
    if (!out_session_)
        return;
    out_session_ = false;
    if (out_payload_.empty())
        return;
    std::vector<uint8_t> packet;
    packet.swap(out_payload_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        trace_.host_packets.push_back(packet);
    }
    device_.host_packet(packet);
    if (int rate = device_.take_rate_request())
        pending_rate_ = rate;
    check_left_link();
}

// A device that jumps into new code leaves at once: answers it had not sent yet are lost,
// since on this line it only sends when the host asks. Any other departure (a reset, a
// fault) first serves what it had queued.
void SerialFrontEnd::check_left_link()
{
    LinkDrop drop;

    if (!device_.left_link(&drop))
        return;
    // A restart leaves at once. Any other reason first moves the device's queued packets into
    // leaving_queue_; run_in_session then serves them and goes off line after the last one, or
    // this code does so at once when the queue is empty.
    if (drop.reason == LinkDrop::Reason::restart) {
        go_off_line(drop.return_after_ms);
        return;
    }
    InPacket p;
    while (device_.device_packet(&p))
        leaving_queue_.push_back(p);
    leaving_ = true;
    leaving_drop_ = drop;
    if (leaving_queue_.empty())
        go_off_line(drop.return_after_ms);
}

// Frames of one packet follow the sender's rule: long frames while 1024 bytes or more
// remain, then short frames of 176 bytes and one shorter last one.
void SerialFrontEnd::check_frame_layout(const FrameRecord &frame)
{
    // Example: a 2000-byte packet is sent as 1024 in STX, then five short frames of 176, then 96.
    // A frame after a short one is allowed only when that one held exactly 176. Breaking the rule
    // records an error, but the frame is still stored.
    size_t len = frame.payload.size();

    if (frame.head == SOH && (len == 0 || len > SHORT_MAX_PAYLOAD))
        error("short frame with " + std::to_string(len) + " bytes");
    if (out_frames_ > 0 && out_last_head_ == SOH &&
        (frame.head == STX || out_last_len_ != SHORT_MAX_PAYLOAD))
        error("frame after a last short frame");
    out_last_head_ = frame.head;
    out_last_len_ = len;
    out_frames_++;
}

void SerialFrontEnd::read_host_frame(uint8_t head)
{
    FrameRecord rec;
    uint8_t hdr[3];
    // Header bytes after the head: block and complement, plus a length byte for SOH.
    size_t hdr_len = head == SOH ? 3 : 2;
    size_t len;
    int rate;

    rec.head = head;
    for (size_t i = 0; i < hdr_len; i++) {
        // A timeout here drops the frame without any answer, so the host sees silence.
        if (next_byte(&hdr[i], &rate, FRAME_BYTE_TIMEOUT_MS) != 1) {
            error("frame header cut short");
            return;
        }
    }
    rec.blk = hdr[0];
    rec.blk_ok = (uint8_t)~hdr[1] == hdr[0];
    len = head == SOH ? hdr[2] : LONG_PAYLOAD;
    // Counts the head, header, payload and two CRC bytes: a short frame with 10 bytes is 1+3+10+2
    // = 16.
    rec.wire_len = hdr_len + 1 + len + 2;

    std::vector<uint8_t> body(len + 2);
    for (size_t i = 0; i < body.size(); i++) {
        if (next_byte(&body[i], &rate, FRAME_BYTE_TIMEOUT_MS) != 1) {
            error("frame cut short");
            return;
        }
    }
    rec.payload.assign(body.begin(), body.begin() + len);
    // The CRC arrives high byte first, as build_frame writes it.
    rec.crc_ok = crc16_xmodem(rec.payload.data(), len) == (uint16_t)(body[len] << 8 | body[len + 1]);

    if (!out_session_)
        error("frame outside a send session");
    if (!rec.blk_ok)
        error("block number complement wrong");
    if (!rec.crc_ok)
        error("bad check value");

    if (!out_session_ || !rec.blk_ok || !rec.crc_ok ||
        take_fault(&SerialFaults::nak_host_frames)) {
        rec.reply = NAK;
    } else {
        // Block 255 is followed by 1. host_seq_fresh_ takes any number as the first block. A
        // repeat of the last block is acknowledged but not stored. Any other number out of
        // sequence is recorded as an error, acknowledged and dropped.
        uint8_t expected = host_last_blk_ == 255 ? 1 : (uint8_t)(host_last_blk_ + 1);
        if (rec.blk == expected || host_seq_fresh_) {
            rec.stored = true;
        } else if (rec.blk == host_last_blk_) {
            // A resend after a lost acknowledgement.
        } else if (rec.blk == 1) {
            rec.stored = true;
            device_.new_host_session();
            std::lock_guard<std::mutex> lock(mutex_);
            trace_.sequence_restarts++;
        } else {
            error("block " + std::to_string(rec.blk) + ", expected " + std::to_string(expected));
        }
        if (rec.stored) {
            host_seq_fresh_ = false;
            host_last_blk_ = rec.blk;
            check_frame_layout(rec);
            out_payload_.insert(out_payload_.end(), rec.payload.begin(), rec.payload.end());
        }
        rec.reply = ACK;
    }
    // The reply is copied because rec is moved into the trace below.
    uint8_t reply = rec.reply;
    {
        // Noted before the answer goes out, so the host never sees an answer that the
        // trace does not hold yet.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!keep_payloads_)
            rec.payload.clear();
        trace_.host_frames.push_back(std::move(rec));
    }
    write_byte(reply);
}

// Sends one frame until the host acknowledges it.
SerialFrontEnd::Delivery SerialFrontEnd::send_device_frame(const std::vector<uint8_t> &frame,
                                                           FrameRecord record)
{
    // The fault is taken once per frame and spoils only the first attempt, by flipping the low CRC
    // byte.
    bool bad_crc = take_fault(&SerialFaults::bad_crc);

    for (int attempt = 0; attempt < MAX_FRAME_ATTEMPTS; attempt++) {
        // Each attempt copies the clean frame, so corruption never carries into resends.
        std::vector<uint8_t> wire = frame;
        uint8_t reply = 0;
        int rate;
        int rc;

        if (bad_crc && attempt == 0)
            wire[wire.size() - 1] ^= 0x01;
        int pace_ms;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The pace is read on each attempt, so an inject() during a send takes effect on the
            // next try.
            pace_ms = faults_.pace_ms;
        }
        if (pace_ms == 0) {
            write_bytes(wire.data(), wire.size());
        } else {
            for (uint8_t b : wire) {
                write_byte(b);
                if (stop_requested_within(pace_ms))
                    return Delivery::lost;
            }
        }
        rc = next_byte(&reply, &rate, REPLY_TIMEOUT_MS);
        if (rc < 0)
            return Delivery::lost;

        record.crc_ok = !(bad_crc && attempt == 0);
        // A timeout is recorded as reply 0 and leads to a resend, up to 10 attempts.
        record.reply = rc == 1 ? reply : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trace_.device_frames.push_back(record);
            if (!keep_payloads_)
                trace_.device_frames.back().payload.clear();
        }
        if (rc == 1 && reply == ACK)
            return Delivery::acked;
        if (rc == 1 && reply != NAK) {
            // The host already has what it asked for and talks about the next thing; the
            // byte it sent belongs to the main loop.
            rx_pos_--;
            std::lock_guard<std::mutex> lock(mutex_);
            trace_.implicit_acks++;
            return Delivery::overtaken;
        }
    }
    error("frame never acknowledged");
    return Delivery::lost;
}

void SerialFrontEnd::run_in_session()
{
    InPacket packet;
    bool have;

    // These faults acknowledge the DC2 first, then send 'A', CAN or noise in place of a frame.
    if (take_fault(&SerialFaults::attention_in_receive)) {
        write_byte(ACK);
        send_attention(false);
        return;
    }
    if (take_fault(&SerialFaults::cancel_in_receive)) {
        write_byte(ACK);
        write_byte(CAN);
        return;
    }
    if (take_fault(&SerialFaults::babble_in_receive)) {
        write_byte(ACK);
        babble();
        return;
    }
    if (leaving_) {
        have = !leaving_queue_.empty();
        if (have) {
            packet = leaving_queue_.front();
            leaving_queue_.pop_front();
        }
    } else {
        have = device_.device_packet(&packet);
    }
    // A failing packet gets no ACK and no frames. It is already taken from the device or from the
    // queue, so the next DC2 moves on to the next packet.
    if (have && packet.fails) {
        // No answer at all: the host's request fails.
        check_left_link();
        return;
    }
    write_byte(ACK);
    if (have)
        send_packet(packet);
    // The last queued answer has gone out, so the device now leaves for the time saved in
    // leaving_drop_.
    if (leaving_ && leaving_queue_.empty()) {
        leaving_ = false;
        go_off_line(leaving_drop_.return_after_ms);
    } else if (!leaving_) {
        check_left_link();
    }
}

void SerialFrontEnd::send_packet(const InPacket &in)
{
    const Bytes &packet = in.data;
    bool zero_after_255;

    if (in.delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(in.delay_ms));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        zero_after_255 = faults_.zero_block_after_255;
    }
    // Block numbers carry on across packets through send_blk_: 254, 255, 1 normally, or 254, 255,
    // 0 with the fault set.
    auto advance = [zero_after_255](uint8_t blk) -> uint8_t {
        return blk == 255 ? (zero_after_255 ? 0 : 1) : (uint8_t)(blk + 1);
    };

    for (size_t off = 0; off < packet.size();) {
        size_t left = packet.size() - off;
        // Example: 1300 bytes go out as 1024, then 176, then 100.
        size_t len = left >= LONG_PAYLOAD ? LONG_PAYLOAD : std::min(left, SHORT_MAX_PAYLOAD);
        uint8_t blk = send_blk_;
        FrameRecord rec;

        // A skipped number is where later numbering continues, since send_blk_ moves on from blk.
        if (take_fault(&SerialFaults::skip_block))
            blk = advance(blk);
        std::vector<uint8_t> frame = build_frame(blk, packet.data() + off, len, false);
        rec.head = frame[0];
        rec.blk = blk;
        rec.blk_ok = true;
        rec.wire_len = frame.size();
        rec.payload.assign(packet.begin() + off, packet.begin() + off + len);

        Delivery delivery = send_device_frame(frame, rec);
        if (delivery == Delivery::acked && take_fault(&SerialFaults::repeat_frame))
            delivery = send_device_frame(frame, rec);
        send_blk_ = advance(blk);
        off += len;
        // A lost frame ends the packet. Being overtaken ends it too, unless this was the last
        // frame, which the host already had.
        if (delivery == Delivery::lost || (delivery == Delivery::overtaken && off < packet.size()))
            return;
    }
    // The new speed holds from the end of the command's answer: its response data and
    // the status wrapper after it (not the status of the command's own packets).
    if (!is_status_wrapper(packet)) {
        answer_data_sent_ = true;
        return;
    }
    // Example: a command asks for 115200 and pending_rate_ is set. Its data packet sets
    // answer_data_sent_, and the speed changes only after the status wrapper that follows. A
    // wrapper with no data before it leaves the request waiting. An early return above changes
    // neither flag.
    if (pending_rate_ && answer_data_sent_) {
        std::lock_guard<std::mutex> lock(mutex_);
        device_rate_ = pending_rate_;
        pending_rate_ = 0;
    }
    answer_data_sent_ = false;
}

// Each call holds the link's mutex, so inspect() sees the device only between these calls.
void UpgradeDeviceLink::host_packet(const Bytes &packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    device_.receive(packet.data(), packet.size());
}

bool UpgradeDeviceLink::device_packet(InPacket *packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_.take_in(packet);
}

bool UpgradeDeviceLink::left_link(LinkDrop *drop)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_.take_drop(drop);
}

void UpgradeDeviceLink::back_on_link()
{
    std::lock_guard<std::mutex> lock(mutex_);
    device_.reconnect();
}

// Reports a rate only when the list has a new length. Example: with 1 seen and 2 now, it returns
// the newest entry, and later calls return 0 until the list changes again.
int UpgradeDeviceLink::take_rate_request()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<uint32_t> &rates = device_.record().uart_baudrates;
    if (rates.size() == rates_seen_)
        return 0;
    rates_seen_ = rates.size();
    return (int)rates.back();
}

void UpgradeDeviceLink::new_host_session()
{
    std::lock_guard<std::mutex> lock(mutex_);
    device_.new_host_session();
}

} // namespace devsim
