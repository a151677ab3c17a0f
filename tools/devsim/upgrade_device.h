// The simulated upgrade device: the SoC's Boot ROM and bootloader as seen from the device's
// side of the upgrade protocol, over an in-memory flash and RAM. It checks what it receives
// byte for byte, records it, and can misbehave on purpose (Faults).
//
// Link-agnostic: a front end (USB, serial) moves the bytes and calls, one thread at a time:
//   out_expected()  bytes the device waits for: 31 for a command wrapper, else what is left
//                   of the current data phase (a framed link uses it to strip its filler);
//   receive()       each OUT packet: one whole command wrapper, or a piece of a data phase;
//   take_in()       the next IN packet: data or a 13-byte status wrapper, or a failure (the
//                   device does not answer), each with the delay it comes after;
//   take_drop()     whether the device has just left the link (jumped into new code, reset,
//                   or a fault), and whether and when it comes back;
//   reconnect()     it is back: fresh link state; stage, flash and RAM are kept;
//   new_host_session()  another host program took the link (tags start anew).
// After take_drop() the device ignores the link until reconnect(); the front end delivers the
// IN packets already taken and then lets every further transfer fail.
#pragma once

#include "sparse_memory.h"
#include "wire.h"

#include <deque>
#include <map>
#include <string>

namespace devsim {

// Picks packets by what they carry: the nth command header with a code, the nth packet of a
// component's data phase, or the nth OUT packet of any kind. Counted over the device's life
// from 1; nth 0 means every one.
struct Trigger {
    static constexpr int kNever = -1;
    static constexpr int kDataPacket = 0x100;
    static constexpr int kAnyPacket = 0x101;
    int what = kNever;
    unsigned nth = 1;
};

// "hwinfo", "meta", "data", "burn", ... or a command code ("0x14"), or "any"; ":N" picks the
// nth (default 1), ":all" every one. False for text it does not know.
bool parse_trigger(const std::string &text, Trigger *out);
const char *command_name(int code);

struct Faults {
    Trigger vanish;                 // leaves the link instead of answering that packet
    int vanish_return_ms = -1;      // comes back (same stage) after this long; -1: gone for good
    Trigger wrong_tag;              // that packet's status wrapper carries another tag
    Trigger stray_zeros;            // three zero bytes before that packet's status wrapper
                                    // (only after packets to the device)
    uint32_t burn_result = 0;       // reported (and nothing burned) for burn_result_for,
    std::string burn_result_for;    // a component name; empty: every component
    uint32_t run_result = 0;
    std::string run_result_for;
    bool echo_read_status = false;  // memory reads: the data's first 13 bytes come back
                                    // where the status wrapper belongs
    unsigned answer_delay_ms = 0;   // every answer to a read request comes this late
    uint32_t log_size_claim = 0;    // the log size it announces instead of the real one (0: real)
};

enum class RunOrder {
    jump_first,   // the Boot ROM starts an executable component as soon as it has it intact:
                  // the request for the data phase's response is never answered
    answer_first, // it answers the data phase first, then starts the component
};

struct DeviceConfig {
    uint8_t stage = 0;            // 0 Boot ROM, 2 storage read/write mode, other bootloader
    uint8_t stage_after_run = 1;  // where an executable component takes it
    uint32_t rom_block_size = 512;
    uint32_t loader_block_size = 4096;
    RunOrder run_order = RunOrder::jump_first;
    unsigned restart_ms = 100;    // from leaving the link to being back after a jump
    uint8_t boot_flags = 0;       // hwinfo byte 41
    uint8_t boot_dev1 = 1;
    uint8_t boot_dev2 = 0;
    bool reset_leaves_link = true; // shell "reset": answers, then boots the product firmware
    uint32_t max_packet = 65536;   // largest data phase of one wrapper it buffers past the
                                   // Boot ROM, which takes 2048 at most
    Faults faults;
};

struct ComponentResult {
    std::string name;
    std::string partition;
    std::string attr;
    uint32_t size = 0;
    uint32_t crc_expected = 0;
    uint32_t crc_computed = 0;
    uint32_t ram = 0;
    uint64_t received = 0;   // data-phase bytes, filler included
    bool data_ok = false;    // block-aligned total and zero filler
    bool crc_ok = false;
    bool executable = false;
    uint32_t burn_result = 0;
    uint32_t run_result = 0;
    uint8_t stage = 0;       // the stage that received it
};

// Everything the device received and did, for tests and dumps.
struct DeviceRecord {
    std::map<std::string, Bytes> flash;   // burned components by name
    std::map<std::string, Bytes> loaded;  // executable components it started
    std::vector<ComponentResult> components; // every finished data phase, in order
    std::vector<Bytes> shell_commands;
    std::vector<uint32_t> exec_addresses;
    std::vector<Bytes> cfg_blocks;
    std::vector<Bytes> end_blocks;
    std::vector<uint32_t> uart_baudrates;
    std::vector<uint8_t> stages;          // the stage of each appearance on the link
    std::vector<std::string> events;      // the device log, one line each
    std::vector<std::string> errors;      // protocol violations it found
    std::map<int, unsigned> commands;     // command headers received, by code
    unsigned tag_gaps = 0;                // command wrappers whose tag did not follow the last
    uint64_t wrappers = 0;
};

struct InPacket {
    Bytes data;
    bool fails = false;     // no answer: the transfer fails
    unsigned delay_ms = 0;
};

struct LinkDrop {
    enum class Reason { restart, reset, fault };
    Reason reason = Reason::fault;
    int return_after_ms = -1; // -1: does not come back
};

class UpgradeDevice {
public:
    explicit UpgradeDevice(DeviceConfig config);

    size_t out_expected() const;
    void receive(const uint8_t *data, size_t len);
    bool take_in(InPacket *out);
    bool take_drop(LinkDrop *out);
    void reconnect();
    bool on_link() const { return !gone_; }

    // Another host program took the link: its wrapper tags start anew.
    void new_host_session() { have_tag_ = false; }
    // A front end's own finding (for example a malformed link frame).
    void report_link_error(const std::string &text) { error(text); }
    void log_event(const std::string &text) { event(text); }

    uint8_t stage() const { return stage_; }
    uint32_t block_size() const;
    // The largest data phase of one wrapper in the current stage.
    uint32_t max_packet() const;
    const DeviceConfig &config() const { return config_; }
    const DeviceRecord &record() const { return record_; }
    SparseMemory &ram() { return ram_; }

private:
    enum class Phase { idle, collecting, fwc_data, rejected };

    struct Answer {
        Bytes data;
        size_t pos = 0;
        bool whole = true;        // must be read by one request of exactly its size
        bool echo_status = false; // the echo fault applies to it
    };

    struct FwcRecord {
        ComponentResult info;
        bool fresh = false;       // not yet used by a data phase
    };

    // wrapper layer
    void receive_wrapper(const uint8_t *data, size_t len);
    void finish_out_packet();
    void answer_in_request(uint32_t tag, uint32_t len);
    void push_status(uint32_t tag, uint32_t residue, uint8_t status, bool after_out);
    bool fires(const Trigger &t) const;
    void count_packet(int what);
    std::vector<int> packet_kinds_;   // what the packet being handled counted as

    // command layer
    uint8_t handle_packet(const Bytes &packet);
    uint8_t handle_header(const Bytes &packet);
    uint8_t reject(const std::string &why);
    void execute(uint8_t code);
    void respond(uint8_t status, const Bytes &payload = Bytes(), bool payload_whole = true);
    bool expect_packets(uint8_t code, std::initializer_list<size_t> sizes);
    void accept_fwc_record(const Bytes &raw);
    uint8_t fwc_data_packet(const Bytes &packet);
    void finish_fwc_data();
    Bytes hwinfo() const;
    void leave_link(LinkDrop::Reason reason, int return_after_ms);

    void event(const std::string &text);
    void error(const std::string &text);

    DeviceConfig config_;
    DeviceRecord record_;
    SparseMemory ram_;
    uint8_t stage_;
    bool gone_ = false;
    bool drop_pending_ = false;
    LinkDrop drop_;
    std::deque<InPacket> out_;

    // wrapper state
    bool in_data_phase_ = false;
    uint32_t data_tag_ = 0;
    uint32_t data_left_ = 0;
    Bytes packet_;
    bool have_tag_ = false;
    uint32_t last_tag_ = 0;
    std::map<int, unsigned> seen_;    // packets by trigger kind, for fault triggers

    // command state
    Phase phase_ = Phase::idle;
    uint8_t cmd_ = 0;
    uint32_t cmd_left_ = 0;
    std::vector<Bytes> cmd_packets_;
    std::deque<Answer> answers_;
    bool drop_after_answer_ = false;
    LinkDrop::Reason drop_after_answer_reason_ = LinkDrop::Reason::fault;

    FwcRecord fwc_;
    Bytes fwc_data_;
    uint64_t fwc_expected_ = 0;
    uint32_t fwc_block_ = 0;
    bool fwc_overrun_ = false;
    int last_result_ = -1;             // index into record_.components for this link session

    std::string log_;
};

} // namespace devsim
