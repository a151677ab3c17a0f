// Serial front end of the simulated upgrade device: the device's side of the framed
// serial protocol on a pty master. It answers probes and mode switches, takes the host's
// frames apart and checks them byte for byte, and feeds the device behind it: the payload
// of one DC1 session is one packet from the host, one DC2 session carries the device's
// next packet back in frames.
#pragma once

#include "pty_line.h"
#include "upgrade_device.h"

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

// The device behind the link, in packets of the wrapper protocol, called from the front
// end's thread only.
class PacketDevice {
public:
    virtual ~PacketDevice() = default;
    virtual void host_packet(const Bytes &packet) = 0;
    // The device's next packet for the host; false when it has none.
    virtual bool device_packet(InPacket *packet) = 0;
    // Whether the device has just left the link, and whether it comes back.
    virtual bool left_link(LinkDrop *drop) = 0;
    // It is back after leaving: fresh link state.
    virtual void back_on_link() = 0;
    // A line speed the last command told the device to use; 0 when none.
    virtual int take_rate_request() = 0;
    // Another host program took the line (its frame numbers started again).
    virtual void new_host_session() = 0;
};

// The link-agnostic upgrade device behind the serial front end. inspect() runs f on the
// device while the line cannot touch it.
class UpgradeDeviceLink : public PacketDevice {
public:
    explicit UpgradeDeviceLink(UpgradeDevice &device) : device_(device) {}

    void host_packet(const Bytes &packet) override;
    bool device_packet(InPacket *packet) override;
    bool left_link(LinkDrop *drop) override;
    void back_on_link() override;
    int take_rate_request() override;
    void new_host_session() override;

    template <typename F>
    auto inspect(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(device_);
    }

private:
    std::mutex mutex_;
    UpgradeDevice &device_;
    size_t rates_seen_ = 0;
};

// Faults the front end injects; each count is used up one occurrence at a time.
struct SerialFaults {
    int bad_crc = 0; // frames to the host carry a wrong check value (once per frame)
    int repeat_frame = 0; // frames to the host are sent a second time with the same number
    int skip_block = 0; // frames to the host skip one block number
    int attention_on_switch = 0; // mode bytes answered with 'A' instead of ACK
    int noise_on_switch = 0; // mode bytes answered with a stray byte before the ACK
    int cancel_on_switch = 0; // mode bytes answered with CAN
    int attention_in_receive = 0; // DC2 sessions that start with 'A' instead of a frame
    int cancel_in_receive = 0; // DC2 sessions that start with CAN
    int nak_host_frames = 0; // good frames from the host answered with NAK
    int attention_on_probe = 0; // probes answered with 'A'
    int babble_in_receive = 0; // DC2 sessions answered with a broken frame, then bytes without end
    int pace_ms = 0; // frames to the host go out one byte every pace_ms milliseconds
    bool silent = false; // reads everything, answers nothing
    bool zero_block_after_255 = false; // number its frames 255, 0, 1 instead of 255, 1
};

struct FrameRecord {
    uint8_t head = 0; // 0x01 short, 0x02 long
    uint8_t blk = 0;
    bool blk_ok = false; // the complement matched
    bool crc_ok = false;
    bool stored = false; // taken as new data by the receiving side (device side only)
    uint8_t reply = 0; // what the receiver answered; 0 when nothing came
    size_t wire_len = 0;
    std::vector<uint8_t> payload;
};

struct SerialTrace {
    std::vector<uint8_t> host_controls; // the host's bytes outside frames, in order
    std::vector<int> probe_rates; // the host's line speed at each 'C'
    std::vector<FrameRecord> host_frames;
    std::vector<FrameRecord> device_frames; // every attempt, resends included
    std::vector<std::vector<uint8_t>> host_packets;
    std::vector<std::string> errors; // what the host did wrong
    int sequence_restarts = 0; // host block numbers starting again at 1 (a new connection)
    int implicit_acks = 0; // last frame's ACK overtaken by the host's next request
    int off_line = 0; // times the device left the line
    int unanswered_attention = 0; // 'A' signals the host went past without an ACK
    uint64_t bytes_from_host = 0;
    uint64_t bytes_to_host = 0;
};

class SerialFrontEnd {
public:
    SerialFrontEnd(PtyLine &line, PacketDevice &device);
    ~SerialFrontEnd();
    SerialFrontEnd(const SerialFrontEnd &) = delete;
    SerialFrontEnd &operator=(const SerialFrontEnd &) = delete;

    void start();
    void stop();

    void inject(const SerialFaults &faults);
    SerialTrace trace() const;
    void clear_trace();
    // Frame payloads are kept in the trace unless turned off (long runs).
    void keep_payloads(bool keep);

    // The device talks only at this line speed (0: at whatever the host set).
    void set_device_rate(int rate);
    int device_rate() const;
    // The device is off the line for off_ms (for good when negative): it forgets the open
    // session and ignores the line, then comes back and asks for attention with 'A'.
    void go_off_line(int off_ms);

private:
    void run();
    int next_byte(uint8_t *b, int *rate, int timeout_ms);
    void write_bytes(const uint8_t *data, size_t len);
    void write_byte(uint8_t b) { write_bytes(&b, 1); }
    void handle_byte(uint8_t b, int rate);
    void answer_mode_byte(uint8_t mode);
    void send_attention(bool ack_after);
    // Waits ms unless the front end is told to stop; true when it is.
    bool stop_requested_within(int ms);
    void babble();
    void close_out_session();
    void read_host_frame(uint8_t head);
    void check_frame_layout(const FrameRecord &frame);
    void run_in_session();
    void check_left_link();
    void send_packet(const InPacket &packet);
    // acked; overtaken: the host went on to its next request, so it had the frame;
    // lost: no answer after all attempts.
    enum class Delivery { acked, overtaken, lost };
    Delivery send_device_frame(const std::vector<uint8_t> &frame, FrameRecord record);
    bool take_fault(int SerialFaults::*count);
    void error(const std::string &what);

    PtyLine &line_;
    PacketDevice &device_;
    std::thread thread_;
    int stop_pipe_[2] = {-1, -1};

    mutable std::mutex mutex_; // faults, trace, rates, restart
    SerialFaults faults_;
    SerialTrace trace_;
    bool keep_payloads_ = true;
    int device_rate_ = 0;
    int64_t off_until_ms_ = 0;
    bool back_pending_ = false; // off the line, and back when off_until_ms_ passes

    // Device thread only.
    uint8_t rx_buf_[4096];
    size_t rx_len_ = 0;
    size_t rx_pos_ = 0;
    int rx_rate_ = 0;
    bool out_session_ = false;
    std::vector<uint8_t> out_payload_;
    int out_frames_ = 0;
    uint8_t out_last_head_ = 0;
    size_t out_last_len_ = 0;
    uint8_t host_last_blk_ = 0;
    bool host_seq_fresh_ = true; // a device that just started takes any first block number
    uint8_t send_blk_ = 1;
    bool await_attention_ack_ = false;
    bool ack_after_attention_ = false;
    int pending_rate_ = 0; // switches to it once the command's answer has gone out
    bool answer_data_sent_ = false; // an answer's data went out, its status is next
    std::deque<InPacket> leaving_queue_; // answers still served before leaving the line
    bool leaving_ = false;
    LinkDrop leaving_drop_;
};

// CRC-16/XMODEM, bit by bit: the device's own computation of the frames' check value.
uint16_t crc16_xmodem(const uint8_t *data, size_t len);

} // namespace devsim
