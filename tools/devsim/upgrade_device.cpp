/*
 * Simulates an upgrade device behind a bulk link in two layers. The wrapper layer takes each host
 * transfer in receive(): a to-device command wrapper opens a data phase whose bytes are gathered
 * into one packet for the command layer, and a from-device wrapper is answered from the queue of
 * answers, each followed by a status wrapper. The command layer parses 16-byte command headers,
 * collects their data packets, executes the command and queues a response header plus payload. It
 * also handles component records, padded component data, CRC checks, burning and running. Replies
 * go into out_ for take_in(), link drops into drop_ for take_drop(), and config_.faults injects
 * misbehaviour through triggers.
 */
#include "upgrade_device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim {

namespace {

// Bigger requests than these are refused rather than buffered.
constexpr uint32_t kMaxMemoryTransfer = 16u << 20;
// accept_fwc_record refuses a component record announcing more than this.
constexpr uint32_t kMaxComponentSize = 1u << 30;
// event() trims the log to this many bytes, dropping whole lines from the front.
constexpr size_t kLogLimit = 64 * 1024;
// The Boot ROM buffers no more than this of one packet, in either direction.
constexpr uint32_t kBootRomMaxPacket = 2048;

// Burn results this device reports for data it did not burn.
constexpr uint32_t kBurnBadData = 2;
// Given as the burn result of a non-executable component whose data was well formed but whose CRC
// did not match.
constexpr uint32_t kBurnBadCrc = 3;

// The check value of a component record: CRC-32 as zlib computes it (reflected, polynomial
// 0xEDB88320, all ones in and out). Kept here rather than shared with the packer, so that
// a mistake in either shows against the other.
uint32_t crc32_of(const uint8_t *data, size_t len)
{
    // For the nine ASCII digits 123456789 the result is 0xCBF43926, the standard CRC-32 check
    // value.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// Pairs a command code, or one of the two pseudo-kinds for data packets and any packet, with the
// name used in trigger text and in log messages.
struct TriggerName {
    int what;
    const char *name;
};

// command_name looks codes up here and parse_trigger looks names up here; a header code absent
// from this table is refused by header_problem as unknown.
const TriggerName kTriggerNames[] = {
    {kCmdGetHwinfo, "hwinfo"},      {kCmdWriteMemory, "write"},    {kCmdReadMemory, "read"},
    {kCmdExec, "exec"},             {kCmdShell, "shell"},          {kCmdSetUpgCfg, "cfg"},
    {kCmdSetUpgEnd, "end"},         {kCmdGetLogSize, "logsize"},   {kCmdGetLogData, "logdata"},
    {kCmdSetFwcMeta, "meta"},       {kCmdGetBlockSize, "blocksize"},
    {kCmdFwcDataStart, "datastart"}, {kCmdGetFwcCrc, "crc"},       {kCmdGetBurnResult, "burn"},
    {kCmdGetRunResult, "run"},      {kCmdSetUartArgs, "uart"},
    {Trigger::kDataPacket, "data"}, {Trigger::kAnyPacket, "any"},
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // Longer results are cut to 511 characters.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// A text field that must end with a zero byte inside its width.
std::string text_field(const uint8_t *p, size_t width, bool *terminated)
{
    // Example: width 4 over "ab\0x" gives "ab" and terminated true; with no zero byte the whole
    // width is returned and terminated is false.
    const uint8_t *end = static_cast<const uint8_t *>(memchr(p, 0, width));
    *terminated = end != nullptr;
    return std::string(reinterpret_cast<const char *>(p), end ? size_t(end - p) : width);
}

bool is_executable(const std::string &attr)
{
    // Only these three spellings count, so an attribute of "rUn" is not executable.
    return attr.find("run") != std::string::npos || attr.find("Run") != std::string::npos ||
           attr.find("RUN") != std::string::npos;
}

std::string quoted(const uint8_t *p, size_t len)
{
    std::string s = "\"";
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = p[i];
        // Quotes and backslashes get a backslash, other printable ASCII passes through, and
        // everything else becomes \xNN, so a newline shows as \x0a.
        if (c == '"' || c == '\\')
            s += std::string("\\") + char(c);
        else if (c >= 0x20 && c < 0x7F)
            s += char(c);
        else
            s += format("\\x%02x", c);
    }
    return s + "\"";
}

std::string hex(const Bytes &b)
{
    std::string s;
    for (uint8_t c : b)
        s += format("%02x", c);
    return s;
}

Bytes le32_bytes(uint32_t v)
{
    Bytes b(4);
    put_le32(b.data(), v);
    return b;
}

bool applies_to(const std::string &wanted, const std::string &name)
{
    // An empty component name in a fault setting applies it to every component.
    return wanted.empty() || wanted == name;
}

// Why a 16-byte packet is not a valid command header ("" when it is one).
std::string header_problem(const Bytes &p)
{
    // Checks run in order and only the first problem is reported. Layout, as respond() also writes
    // it: magic in bytes 0-3, protocol 4, version 5, command code 6, reserved byte 7, data length
    // 8-11 and checksum 12-15.
    if (p.size() != kHeaderSize)
        return format("command header of %zu bytes (expected %zu)", p.size(), kHeaderSize);
    if (get_le32(p.data()) != kHeaderMagic)
        return format("command header magic 0x%08x", get_le32(p.data()));
    if (p[4] != kHeaderProtocol || p[5] != kHeaderVersion)
        return format("command header protocol %u version %u", p[4], p[5]);
    if (p[7] != 0)
        return format("command header reserved byte 0x%02x", p[7]);
    if (get_le32(p.data() + 12) != header_checksum(p.data()))
        return format("command header checksum 0x%08x (expected 0x%08x)", get_le32(p.data() + 12),
                      header_checksum(p.data()));
    if (!strcmp(command_name(p[6]), "?"))
        return format("unknown command 0x%02x", p[6]);
    return "";
}

// Why a command may not carry data_length bytes ("" when it may).
std::string length_problem(uint8_t code, uint32_t len, uint32_t max_packet)
{
    // Fixed forms: write carries an 8-byte address and count plus up to 16 MiB of data, shell a
    // 4-byte length plus text of at most one packet, cfg and end a 4-byte length plus one block.
    bool ok = true;
    switch (code) {
    case kCmdGetHwinfo:
    case kCmdGetLogSize:
    case kCmdGetBlockSize:
    case kCmdGetFwcCrc:
    case kCmdGetBurnResult:
    case kCmdGetRunResult:
        ok = len == 0;
        break;
    case kCmdWriteMemory:
        ok = len >= 8 && len - 8 <= kMaxMemoryTransfer;
        break;
    case kCmdReadMemory:
        ok = len == 8;
        break;
    case kCmdExec:
    case kCmdGetLogData:
    case kCmdSetUartArgs:
        ok = len == 4;
        break;
    case kCmdShell:
        ok = len > 4 && len - 4 <= max_packet;
        break;
    case kCmdSetUpgCfg:
    case kCmdSetUpgEnd:
        ok = len == 4 + kUpgBlockSize;
        break;
    case kCmdSetFwcMeta:
        ok = len == kFwcRecordSize;
        break;
    // The component data start is matched against its record's size in handle_header.
    default: // the data phase's length is checked against its record
        break;
    }
    return ok ? "" : format("command %s with data length %u", command_name(code), len);
}

} // namespace

const char *command_name(int code)
{
    // The first matching entry wins; an unknown code gives "?".
    for (const TriggerName &t : kTriggerNames)
        if (t.what == code)
            return t.name;
    return "?";
}

// Accepts "name", "name:N" or "name:all", where name is a table name or a numeric command code
// such as "0x12". Without a colon nth keeps the Trigger default. Returns false and leaves out
// untouched on any bad part.
bool parse_trigger(const std::string &text, Trigger *out)
{
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    Trigger t;
    for (const TriggerName &n : kTriggerNames)
        if (name == n.name)
            t.what = n.what;
    // A what still at kNever means no name matched, so the text must be a number.
    if (t.what == Trigger::kNever) {
        char *end = nullptr;
        // Base 0 takes decimal, 0x hex or leading-zero octal; the value must also be a command
        // code the table knows.
        unsigned long code = strtoul(name.c_str(), &end, 0);
        if (name.empty() || *end || code > 0xFF || !strcmp(command_name(int(code)), "?"))
            return false;
        t.what = int(code);
    }
    if (colon != std::string::npos) {
        const std::string count = text.substr(colon + 1);
        if (count == "all") {
            // nth 0 makes fires() match every occurrence.
            t.nth = 0;
        } else {
            char *end = nullptr;
            unsigned long n = strtoul(count.c_str(), &end, 10);
            // Counts start at 1; 0 is reachable only through "all".
            if (count.empty() || *end || n == 0 || n > 0xFFFFFFFFul)
                return false;
            t.nth = unsigned(n);
        }
    }
    *out = t;
    return true;
}

UpgradeDevice::UpgradeDevice(DeviceConfig config) : config_(std::move(config)), stage_(config_.stage)
{
    // Each time the device comes onto the link, its stage is added to record_.stages.
    record_.stages.push_back(stage_);
    event(format("on link, stage %u", stage_));
}

uint32_t UpgradeDevice::block_size() const
{
    // Stage 0 is the Boot ROM and uses its own block size; any later stage uses the loader's.
    return stage_ == 0 ? config_.rom_block_size : config_.loader_block_size;
}

size_t UpgradeDevice::out_expected() const
{
    // In a data phase the host still owes data_left_ bytes; otherwise it must send a command
    // wrapper.
    return in_data_phase_ ? data_left_ : kCbwSize;
}

bool UpgradeDevice::take_in(InPacket *out)
{
    if (out_.empty())
        return false;
    *out = std::move(out_.front());
    out_.pop_front();
    return true;
}

bool UpgradeDevice::take_drop(LinkDrop *out)
{
    if (!drop_pending_)
        return false;
    drop_pending_ = false;
    *out = drop_;
    return true;
}

// Clears the wrapper and command state of the link that was left, but keeps stage_, ram_, the log,
// record_ and the trigger counts in seen_. A run component therefore comes back in its new stage,
// and a component record must be sent again.
void UpgradeDevice::reconnect()
{
    gone_ = false;
    drop_pending_ = false;
    in_data_phase_ = false;
    packet_.clear();
    have_tag_ = false;
    phase_ = Phase::idle;
    cmd_packets_.clear();
    answers_.clear();
    out_.clear();
    drop_after_answer_ = false;
    fwc_ = FwcRecord();
    fwc_data_.clear();
    last_result_ = -1;
    record_.stages.push_back(stage_);
    event(format("on link, stage %u", stage_));
}

void UpgradeDevice::event(const std::string &text)
{
    record_.events.push_back(text);
    log_ += text + "\n";
    if (log_.size() > kLogLimit) {
        // The cut falls after the first newline at or past the point that leaves kLogLimit bytes,
        // so only whole oldest lines go; with no newline there the whole log is cleared.
        size_t cut = log_.find('\n', log_.size() - kLogLimit);
        log_.erase(0, cut == std::string::npos ? log_.size() : cut + 1);
    }
}

void UpgradeDevice::error(const std::string &text)
{
    record_.errors.push_back(text);
    event("error: " + text);
}

void UpgradeDevice::leave_link(LinkDrop::Reason reason, int return_after_ms)
{
    // While gone_ is set, receive() ignores everything until reconnect().
    gone_ = true;
    drop_pending_ = true;
    drop_.reason = reason;
    drop_.return_after_ms = return_after_ms;
    in_data_phase_ = false;
    phase_ = Phase::idle;
    answers_.clear();
    drop_after_answer_ = false;
    // Indexed by the reason's value, so this order must follow LinkDrop::Reason.
    static const char *const names[] = {"restart", "reset", "fault"};
    event(format("leaving the link (%s)", names[int(reason)]));
}

// ---------------------------------------------------------------- wrapper layer

void UpgradeDevice::receive(const uint8_t *data, size_t len)
{
    if (gone_)
        return;
    if (!in_data_phase_) {
        receive_wrapper(data, len);
        return;
    }
    // Bytes past the announced length are dropped after the error, not read as the next wrapper.
    const size_t take = std::min<size_t>(len, data_left_);
    if (len > data_left_)
        error(format("data phase overrun: %zu bytes where %u were left", len, data_left_));
    packet_.insert(packet_.end(), data, data + take);
    data_left_ -= uint32_t(take);
    if (data_left_ == 0)
        finish_out_packet();
}

void UpgradeDevice::receive_wrapper(const uint8_t *w, size_t len)
{
    // The tag is read whenever there are at least 8 bytes, so even a malformed wrapper's status
    // can carry it.
    const uint32_t tag = len >= 8 ? get_le32(w + 4) : 0;
    std::string why;
    if (len != kCbwSize) {
        why = format("command wrapper of %zu bytes (expected %zu)", len, kCbwSize);
    } else {
        const uint8_t flags = w[12];
        const uint32_t length = get_le32(w + 8);
        // Bytes 16 to the end are the command block after its operation byte, which must all be
        // zero.
        const bool rest_zero = std::all_of(w + 16, w + kCbwSize, [](uint8_t b) { return b == 0; });
        if (get_le32(w) != kCbwSignature)
            why = format("command wrapper signature 0x%08x", get_le32(w));
        else if (flags != kCbwFlagsToDevice && flags != kCbwFlagsFromDevice)
            why = format("command wrapper flags 0x%02x", flags);
        else if (w[13] != 0)
            why = format("command wrapper LUN %u", w[13]);
        else if (w[14] != 1)
            why = format("command wrapper block length %u", w[14]);
        else if (w[15] != (flags == kCbwFlagsToDevice ? kCbwOpToDevice : kCbwOpFromDevice))
            why = format("command wrapper operation 0x%02x with flags 0x%02x", w[15], flags);
        else if (!rest_zero)
            why = "command wrapper block bytes 1-15 not zero";
        else if (length > max_packet())
            why = format("command wrapper data length %u above %u", length, max_packet());
    }
    // A bad wrapper gets a phase-error status at once and opens no data phase.
    if (!why.empty()) {
        error(why);
        push_status(tag, 0, kCswPhaseError, false);
        return;
    }

    record_.wrappers++;
    // Tags that do not step by one are only counted.
    if (have_tag_ && tag != last_tag_ + 1)
        record_.tag_gaps++;
    have_tag_ = true;
    last_tag_ = tag;

    const uint32_t length = get_le32(w + 8);
    if (w[12] == kCbwFlagsFromDevice) {
        answer_in_request(tag, length);
        return;
    }
    data_tag_ = tag;
    data_left_ = length;
    packet_.clear();
    // A zero-length out wrapper hands an empty packet straight on, which the command layer refuses
    // as a short header.
    if (length == 0)
        finish_out_packet();
    else
        in_data_phase_ = true;
}

bool UpgradeDevice::fires(const Trigger &t) const
{
    // A trigger can fire only for the kinds counted for the packet now being handled. Example:
    // "write:2" fires on the second write header since the device was made; seen_ is not reset by
    // reconnect().
    if (t.what == Trigger::kNever ||
        std::find(packet_kinds_.begin(), packet_kinds_.end(), t.what) == packet_kinds_.end())
        return false;
    auto it = seen_.find(t.what);
    return t.nth == 0 || (it != seen_.end() && it->second == t.nth);
}

void UpgradeDevice::count_packet(int what)
{
    packet_kinds_.push_back(what);
    seen_[what]++;
}

void UpgradeDevice::finish_out_packet()
{
    in_data_phase_ = false;
    packet_kinds_.clear();
    // Every out packet counts as kAnyPacket; handle_packet may add its command code or
    // kDataPacket.
    count_packet(Trigger::kAnyPacket);
    const uint8_t status = handle_packet(packet_);
    if (gone_)
        return;
    // The vanish fault puts a failing in-packet where the status wrapper would be, then leaves the
    // link.
    if (fires(config_.faults.vanish)) {
        InPacket silence;
        silence.fails = true;
        out_.push_back(silence);
        event("fault: vanishing");
        leave_link(LinkDrop::Reason::fault, config_.faults.vanish_return_ms);
        return;
    }
    push_status(data_tag_, 0, status, true);
}

void UpgradeDevice::push_status(uint32_t tag, uint32_t residue, uint8_t status, bool after_out)
{
    // The wrong-tag and stray-zeros faults apply only to statuses that close an out transfer.
    if (after_out && fires(config_.faults.wrong_tag)) {
        event(format("fault: status tag 0x%x instead of 0x%x", tag + 0x100, tag));
        tag += 0x100;
    }
    Bytes csw(kCswSize);
    put_le32(csw.data(), kCswSignature);
    put_le32(csw.data() + 4, tag);
    put_le32(csw.data() + 8, residue);
    csw[12] = status;
    if (after_out && fires(config_.faults.stray_zeros)) {
        // The three zero bytes shift the wrapper: its last three bytes come as a packet of their own.
        InPacket head, tail;
        head.data = {0, 0, 0};
        head.data.insert(head.data.end(), csw.begin(), csw.begin() + 10);
        tail.data.assign(csw.begin() + 10, csw.end());
        out_.push_back(head);
        out_.push_back(tail);
        event("fault: three zero bytes before the status wrapper");
        return;
    }
    InPacket p;
    p.data = std::move(csw);
    out_.push_back(p);
}

void UpgradeDevice::answer_in_request(uint32_t tag, uint32_t len)
{
    packet_kinds_.clear();
    // A zero-byte read request is failed without closing any pending phase.
    if (len == 0) {
        error("read request of 0 bytes");
        push_status(tag, 0, kCswFailed, false);
        return;
    }
    // A read request closes what is pending: a data phase yields its component result, while an
    // incomplete or rejected command gets a rejected response header.
    switch (phase_) {
    case Phase::fwc_data:
        finish_fwc_data();
        break;
    case Phase::collecting:
        error(format("response requested while command %s still waited for %u bytes",
                     command_name(cmd_), cmd_left_));
        phase_ = Phase::idle;
        respond(kRespRejected);
        break;
    case Phase::rejected:
        phase_ = Phase::idle;
        respond(kRespRejected);
        break;
    case Phase::idle:
        break;
    }
    if (gone_)
        return;

    InPacket data;
    data.delay_ms = config_.faults.answer_delay_ms;
    // With nothing queued, the host gets an empty data packet and a failed status whose residue is
    // the whole request.
    if (answers_.empty()) {
        error(format("read request of %u bytes with nothing to answer", len));
        out_.push_back(data);
        push_status(tag, len, kCswFailed, false);
        return;
    }
    Answer &a = answers_.front();
    const size_t left = a.data.size() - a.pos;
    // Whole answers, the response headers and most payloads, should be read in one request of
    // their exact size; others may be read in pieces. A wrong size is logged but still served.
    if (a.whole && len != left)
        error(format("read request of %u bytes for a %zu-byte answer", len, left));
    const size_t n = std::min<size_t>(len, left);
    data.data.assign(a.data.begin() + a.pos, a.data.begin() + a.pos + n);
    a.pos += n;
    // Taken before pop_front, which destroys the answer a refers to.
    const bool echo = a.echo_status && config_.faults.echo_read_status;
    if (a.pos == a.data.size())
        answers_.pop_front();

    // The first status-sized bytes of the data, zero-padded, stand in for the status wrapper when
    // the echo fault fires.
    Bytes first(data.data.begin(), data.data.begin() + std::min<size_t>(n, kCswSize));
    first.resize(kCswSize, 0);
    out_.push_back(std::move(data));
    if (echo) {
        InPacket fake;
        fake.data = std::move(first);
        out_.push_back(std::move(fake));
        event("fault: read data echoed where the status wrapper belongs");
    } else {
        // Example: a 64-byte request with 16 bytes left sends 16 bytes, then a failed status with
        // residue 48.
        push_status(tag, uint32_t(len - n), n == len ? kCswPassed : kCswFailed, false);
    }
    // A deferred drop happens only once the last byte of the last answer has been read; a restart
    // returns after restart_ms, a reset passes -1.
    if (answers_.empty() && drop_after_answer_)
        leave_link(drop_after_answer_reason_,
                   drop_after_answer_reason_ == LinkDrop::Reason::restart ? int(config_.restart_ms) : -1);
}

// ---------------------------------------------------------------- command layer

uint8_t UpgradeDevice::handle_packet(const Bytes &p)
{
    // The result is the status of the out transfer, separate from the status byte in any response
    // header.
    switch (phase_) {
    case Phase::idle:
        return handle_header(p);
    case Phase::rejected:
        // A rejected command's remaining packets are swallowed; a valid header starts anew.
        if (header_problem(p).empty()) {
            phase_ = Phase::idle;
            return handle_header(p);
        }
        return kCswFailed;
    case Phase::collecting:
        // A packet larger than what the command still needs rejects the whole command.
        if (p.size() > cmd_left_)
            return reject(format("command %s: packet of %zu bytes where %u were left", command_name(cmd_),
                                 p.size(), cmd_left_));
        cmd_packets_.push_back(p);
        cmd_left_ -= uint32_t(p.size());
        if (cmd_left_ == 0) {
            phase_ = Phase::idle;
            execute(cmd_);
        }
        return kCswPassed;
    case Phase::fwc_data:
        return fwc_data_packet(p);
    }
    return kCswFailed;
}

// In the rejected phase later packets of the command are swallowed with failed statuses, and the
// next read request gets a rejected response header.
uint8_t UpgradeDevice::reject(const std::string &why)
{
    error(why);
    phase_ = Phase::rejected;
    cmd_packets_.clear();
    answers_.clear();
    return kCswFailed;
}

uint8_t UpgradeDevice::handle_header(const Bytes &p)
{
    const std::string why = header_problem(p);
    if (!why.empty())
        return reject(why);
    const uint8_t code = p[6];
    const uint32_t len = get_le32(p.data() + 8);
    // Counted before the length check, so triggers also fire on headers refused for their length.
    count_packet(code);
    record_.commands[code]++;
    // Other answers still queued are lost, so the host must read each response before the next
    // command.
    answers_.clear(); // a new command drops whatever of the last answer was not read
    cmd_ = code;
    cmd_packets_.clear();

    const std::string bad_length = length_problem(code, len, max_packet());
    if (!bad_length.empty())
        return reject(bad_length);

    if (code == kCmdFwcDataStart) {
        // fresh is set only by an accepted record and cleared here, so each data phase needs its
        // own record.
        if (!fwc_.fresh)
            return reject("component data without a component record before it");
        if (len != fwc_.info.size)
            return reject(format("data start announces %u bytes, the record of %s %u", len,
                                 fwc_.info.name.c_str(), fwc_.info.size));
        fwc_.fresh = false;
        fwc_block_ = block_size();
        // The data is padded to whole blocks: 1000 bytes in blocks of 512 expect 1024. The 64-bit
        // sum avoids overflow near 2^32.
        fwc_expected_ = (uint64_t(len) + fwc_block_ - 1) / fwc_block_ * fwc_block_;
        fwc_data_.clear();
        fwc_data_.reserve(size_t(fwc_expected_));
        fwc_overrun_ = false;
        phase_ = Phase::fwc_data;
        event(format("data start %s size %u block %u", fwc_.info.name.c_str(), len, fwc_block_));
        return kCswPassed;
    }
    // Commands without data run at once; their response is queued before this packet's status.
    if (len == 0) {
        execute(code);
        return kCswPassed;
    }
    phase_ = Phase::collecting;
    cmd_left_ = len;
    return kCswPassed;
}

// The header echoes cmd_ and carries the response status in byte 7 and the payload length in bytes
// 8-11. A payload becomes a second answer, so the host reads header and payload in separate
// requests.
void UpgradeDevice::respond(uint8_t status, const Bytes &payload, bool payload_whole)
{
    Answer head;
    head.data.assign(kHeaderSize, 0);
    put_le32(head.data.data(), kHeaderMagic);
    head.data[4] = kHeaderProtocol;
    head.data[5] = kHeaderVersion;
    head.data[6] = cmd_;
    head.data[7] = status;
    put_le32(head.data.data() + 8, uint32_t(payload.size()));
    put_le32(head.data.data() + 12, header_checksum(head.data.data()));
    answers_.push_back(std::move(head));
    if (!payload.empty()) {
        Answer body;
        body.data = payload;
        body.whole = payload_whole;
        answers_.push_back(std::move(body));
    }
}

// The packets after a header must come as exactly these packets (0 in sizes: any length).
bool UpgradeDevice::expect_packets(uint8_t code, std::initializer_list<size_t> sizes)
{
    // Example: {4, 0} requires exactly two packets, the first of 4 bytes and the second of any
    // length.
    bool ok = cmd_packets_.size() == sizes.size();
    size_t i = 0;
    for (size_t want : sizes) {
        if (ok && want && cmd_packets_[i].size() != want)
            ok = false;
        i++;
    }
    if (!ok) {
        std::string got;
        for (const Bytes &p : cmd_packets_)
            got += format(" %zu", p.size());
        error(format("command %s: packets of%s bytes after the header", command_name(code), got.c_str()));
        respond(kRespRejected);
    }
    return ok;
}

void UpgradeDevice::execute(uint8_t code)
{
    switch (code) {
    case kCmdGetHwinfo:
        event(format("hwinfo stage %u", stage_));
        respond(kRespOk, hwinfo());
        break;
    case kCmdWriteMemory: {
        // The first packet holds address and byte count; the data may follow in any number of
        // packets, joined in order.
        if (cmd_packets_.empty() || cmd_packets_[0].size() != 8) {
            expect_packets(code, {8, 0});
            break;
        }
        const uint32_t address = get_le32(cmd_packets_[0].data());
        const uint32_t n = get_le32(cmd_packets_[0].data() + 4);
        Bytes data;
        for (size_t i = 1; i < cmd_packets_.size(); i++)
            data.insert(data.end(), cmd_packets_[i].begin(), cmd_packets_[i].end());
        if (n != data.size()) {
            error(format("write announces %u bytes and carries %zu", n, data.size()));
            respond(kRespRejected);
        } else if (!ram_.write(address, data.data(), data.size())) {
            error(format("write of %u bytes at 0x%08x outside memory", n, address));
            respond(kRespFailed);
        } else {
            event(format("write 0x%08x %u", address, n));
            respond(kRespOk);
        }
        break;
    }
    case kCmdReadMemory: {
        if (!expect_packets(code, {8}))
            break;
        const uint32_t address = get_le32(cmd_packets_[0].data());
        const uint32_t n = get_le32(cmd_packets_[0].data() + 4);
        Bytes data;
        if (n == 0 || n > kMaxMemoryTransfer || !ram_.read(address, n, &data)) {
            error(format("read of %u bytes at 0x%08x refused", n, address));
            respond(kRespFailed);
            break;
        }
        event(format("read 0x%08x %u", address, n));
        // Memory data may be read in pieces, and only these answers are marked for the echo fault.
        respond(kRespOk, data, false);
        answers_.back().echo_status = true;
        break;
    }
    case kCmdExec:
        if (!expect_packets(code, {4}))
            break;
        record_.exec_addresses.push_back(get_le32(cmd_packets_[0].data()));
        event(format("exec 0x%08x", record_.exec_addresses.back()));
        respond(kRespOk);
        break;
    case kCmdShell: {
        if (!expect_packets(code, {4, 0}))
            break;
        const Bytes &text = cmd_packets_[1];
        if (get_le32(cmd_packets_[0].data()) != text.size()) {
            error(format("shell text announced as %u bytes, %zu sent", get_le32(cmd_packets_[0].data()),
                         text.size()));
            respond(kRespRejected);
            break;
        }
        record_.shell_commands.push_back(text);
        event("shell " + quoted(text.data(), text.size()));
        respond(kRespOk);
        // Matches "reset" alone or followed by a space or zero byte; "resetx" does not match.
        const bool reset = text.size() >= 5 && !memcmp(text.data(), "reset", 5) &&
                           (text.size() == 5 || text[5] == ' ' || text[5] == 0);
        if (reset && config_.reset_leaves_link) {
            // The drop waits until the host has read the response.
            drop_after_answer_ = true;
            drop_after_answer_reason_ = LinkDrop::Reason::reset;
        }
        break;
    }
    case kCmdSetUpgCfg:
    case kCmdSetUpgEnd: {
        if (!expect_packets(code, {4, kUpgBlockSize}))
            break;
        if (get_le32(cmd_packets_[0].data()) != kUpgBlockSize) {
            error(format("command %s announces a block of %u bytes", command_name(code),
                         get_le32(cmd_packets_[0].data())));
            respond(kRespRejected);
            break;
        }
        const Bytes &block = cmd_packets_[1];
        if (code == kCmdSetUpgCfg) {
            record_.cfg_blocks.push_back(block);
            event("cfg " + hex(block));
        } else {
            record_.end_blocks.push_back(block);
            event(format("end flag %u", get_le32(block.data())));
        }
        respond(kRespOk);
        break;
    }
    case kCmdGetLogSize:
        // A nonzero log_size_claim replaces the real size, letting the host be told of more log
        // than exists.
        respond(kRespOk, le32_bytes(config_.faults.log_size_claim ? config_.faults.log_size_claim
                                                                 : uint32_t(log_.size())));
        break;
    case kCmdGetLogData: {
        if (!expect_packets(code, {4}))
            break;
        const uint32_t n = get_le32(cmd_packets_[0].data());
        if (n == 0 || n > log_.size()) {
            error(format("log data of %u bytes asked, %zu there", n, log_.size()));
            respond(kRespFailed);
            break;
        }
        // Always the first n bytes of the kept log.
        respond(kRespOk, Bytes(log_.begin(), log_.begin() + n), false);
        break;
    }
    case kCmdSetFwcMeta:
        if (expect_packets(code, {kFwcRecordSize}))
            accept_fwc_record(cmd_packets_[0]);
        break;
    case kCmdGetBlockSize:
        respond(kRespOk, le32_bytes(block_size()));
        break;
    case kCmdGetFwcCrc:
    case kCmdGetBurnResult:
    case kCmdGetRunResult: {
        // last_result_ stays -1 until a data phase ends on this link; reconnect() sets it back.
        if (last_result_ < 0) {
            error(format("%s asked before any component data phase", command_name(code)));
            respond(kRespFailed);
            break;
        }
        const ComponentResult &r = record_.components[size_t(last_result_)];
        if (code == kCmdGetFwcCrc)
            respond(r.crc_ok ? kRespOk : kRespFailed, le32_bytes(r.crc_computed));
        else
            respond(kRespOk, le32_bytes(code == kCmdGetBurnResult ? r.burn_result : r.run_result));
        break;
    }
    case kCmdSetUartArgs:
        if (!expect_packets(code, {4}))
            break;
        record_.uart_baudrates.push_back(get_le32(cmd_packets_[0].data()));
        event(format("uart baudrate %u", record_.uart_baudrates.back()));
        respond(kRespOk);
        break;
    default:
        error(format("command 0x%02x not handled", code));
        respond(kRespRejected);
        break;
    }
}

uint32_t UpgradeDevice::max_packet() const
{
    // In the Boot ROM the configured packet size is capped at 2048 bytes.
    return stage_ == 0 ? std::min(config_.max_packet, kBootRomMaxPacket) : config_.max_packet;
}

Bytes UpgradeDevice::hwinfo() const
{
    // Layout: "HWINFO" at 0, the model name with its zero byte at 8, stage at 40, the three boot
    // bytes at 41-43 and the block size at 44.
    Bytes h(kHwinfoSize, 0);
    memcpy(h.data(), "HWINFO", 6);
    static const char model[] = "SIMULATED-UPG";
    memcpy(h.data() + 8, model, sizeof(model));
    h[40] = stage_;
    h[41] = config_.boot_flags;
    h[42] = config_.boot_dev1;
    h[43] = config_.boot_dev2;
    put_le32(h.data() + 44, block_size());
    return h;
}

void UpgradeDevice::accept_fwc_record(const Bytes &raw)
{
    ComponentResult info;
    bool name_ok = false, partition_ok = false, attr_ok = false;
    info.name = text_field(raw.data() + kFwcNameOffset, kFwcTextLen, &name_ok);
    info.partition = text_field(raw.data() + kFwcPartitionOffset, kFwcTextLen, &partition_ok);
    info.attr = text_field(raw.data() + kFwcAttrOffset, kFwcAttrLen, &attr_ok);
    info.size = get_le32(raw.data() + kFwcSizeOffset);
    info.crc_expected = get_le32(raw.data() + kFwcCrcOffset);
    info.ram = get_le32(raw.data() + kFwcRamOffset);
    info.executable = is_executable(info.attr);
    info.stage = stage_;

    std::string why;
    if (!name_ok || info.name.empty())
        why = "component record without a terminated name";
    else if (!partition_ok || !attr_ok)
        why = "component record " + info.name + " with an unterminated text field";
    else if (info.size > kMaxComponentSize)
        why = format("component record %s of %u bytes", info.name.c_str(), info.size);
    if (!why.empty()) {
        error(why);
        // Clearing the record makes a following data start fail for want of a record.
        fwc_ = FwcRecord();
        respond(kRespFailed);
        return;
    }
    event(format("meta %s size %u crc 0x%08x ram 0x%08x attr ", info.name.c_str(), info.size,
                 info.crc_expected, info.ram) +
          quoted(reinterpret_cast<const uint8_t *>(info.attr.data()), info.attr.size()));
    fwc_.info = info;
    fwc_.fresh = true;
    respond(kRespOk);
}

uint8_t UpgradeDevice::fwc_data_packet(const Bytes &p)
{
    // A valid header after all padded data means the host sent no read request to end the phase;
    // the header is handled as a new command and no component result is recorded.
    if (fwc_data_.size() == fwc_expected_ && header_problem(p).empty()) {
        error("data phase of " + fwc_.info.name + " not finished by a response request");
        phase_ = Phase::idle;
        return handle_header(p);
    }
    count_packet(Trigger::kDataPacket);
    // An overrunning packet keeps only what fits, fails its status and logs the error once per
    // phase.
    const uint64_t room = fwc_expected_ - fwc_data_.size();
    if (p.size() > room) {
        if (!fwc_overrun_)
            error(format("data of %s beyond its %llu padded bytes", fwc_.info.name.c_str(),
                         (unsigned long long)fwc_expected_));
        fwc_overrun_ = true;
        fwc_data_.insert(fwc_data_.end(), p.begin(), p.begin() + ptrdiff_t(room));
        return kCswFailed;
    }
    fwc_data_.insert(fwc_data_.end(), p.begin(), p.end());
    return kCswPassed;
}

void UpgradeDevice::finish_fwc_data()
{
    phase_ = Phase::idle;
    // Makes the response header name the data start command.
    cmd_ = kCmdFwcDataStart;
    ComponentResult r = fwc_.info;
    r.stage = stage_;
    r.received = fwc_data_.size();

    std::string why;
    if (fwc_overrun_) {
        why = "more data than its padded size";
    } else if (fwc_data_.size() != fwc_expected_) {
        why = format("%zu of %llu bytes (size %u rounded up to blocks of %u)", fwc_data_.size(),
                     (unsigned long long)fwc_expected_, r.size, fwc_block_);
    } else {
        // Bytes from size to the padded end must all be zero.
        auto nonzero = std::find_if(fwc_data_.begin() + r.size, fwc_data_.end(), [](uint8_t b) { return b != 0; });
        if (nonzero != fwc_data_.end())
            why = format("filler byte %zu is 0x%02x, not zero", size_t(nonzero - fwc_data_.begin()), *nonzero);
    }
    r.data_ok = why.empty();
    if (r.data_ok) {
        // The CRC covers only the announced size, not the filler.
        r.crc_computed = crc32_of(fwc_data_.data(), r.size);
        r.crc_ok = r.crc_computed == r.crc_expected;
    }
    event(format("data end %s received %llu crc 0x%08x %s", r.name.c_str(), (unsigned long long)r.received,
                 r.crc_computed, r.crc_ok ? "ok" : "bad"));

    if (!r.data_ok) {
        error("component " + r.name + ": " + why);
        // Bad data gets kBurnBadData and a failed response, but its result is still kept for the
        // result queries.
        r.burn_result = kBurnBadData;
        record_.components.push_back(r);
        last_result_ = int(record_.components.size() - 1);
        respond(kRespFailed);
        return;
    }
    fwc_data_.resize(r.size);

    // An executable component is not burned: once verified it is written to RAM at its address and
    // the device moves to stage_after_run. With jump_first it leaves the link without a response;
    // otherwise it responds and leaves after that is read.
    if (r.executable) {
        record_.components.push_back(r);
        last_result_ = int(record_.components.size() - 1);
        if (!r.crc_ok) { // a Boot ROM never starts what it cannot verify
            respond(kRespFailed);
            return;
        }
        ram_.write(r.ram, fwc_data_.data(), fwc_data_.size());
        record_.loaded[r.name] = std::move(fwc_data_);
        stage_ = config_.stage_after_run;
        event(format("starting %s, next stage %u", r.name.c_str(), stage_));
        if (config_.run_order == RunOrder::jump_first) {
            InPacket silence;
            silence.fails = true;
            out_.push_back(silence);
            leave_link(LinkDrop::Reason::restart, int(config_.restart_ms));
        } else {
            respond(kRespOk);
            drop_after_answer_ = true;
            drop_after_answer_reason_ = LinkDrop::Reason::restart;
        }
        return;
    }

    const Faults &f = config_.faults;
    // Only a non-executable component with matching CRC and no injected burn result is stored as
    // flashed.
    if (!r.crc_ok) {
        r.burn_result = kBurnBadCrc;
    } else if (f.burn_result != 0 && applies_to(f.burn_result_for, r.name)) {
        r.burn_result = f.burn_result;
        event(format("fault: burn result %u", f.burn_result));
    } else {
        record_.flash[r.name] = std::move(fwc_data_);
    }
    // An injected run result is set independently of the burn outcome.
    if (f.run_result != 0 && applies_to(f.run_result_for, r.name))
        r.run_result = f.run_result;
    event(format("burn %s result %u run result %u", r.name.c_str(), r.burn_result, r.run_result));
    record_.components.push_back(r);
    last_result_ = int(record_.components.size() - 1);
    fwc_data_ = Bytes();
    respond(kRespOk);
}

} // namespace devsim
