// Device replies over USB, as the upgrade device's answers reach morvast: the status
// wrappers, response headers, hardware information, block and log sizes and component
// results, through the command layer and the whole image upgrade of a small image.
#include "cli/commands.h"
#include "protocol/qzvupg_cmd.h"
#include "transport/upg_lib.h"
#include "transport/upg_trans.h"
#include "transport/upg_usb.h"
#include "upgrade/image_upgrade.h"
#include "usb_replay.h"

#include "imgpack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

// Waits between retries and reconnections pass at once: time is not what is tested here.
extern "C" unsigned int sleep(unsigned int)
{
    return 0;
}

extern "C" int usleep(useconds_t)
{
    return 0;
}

static std::string g_image;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz_usb_replies.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    g_image = std::string(dir) + "/fw.img";
    std::vector<imgpack::Component> components(2);
    components[0] = {"image.target.spl", "spl", "run", 0x80000000u, std::vector<uint8_t>(700, 0x5a)};
    components[1] = {"image.target.os", "os", "", 0, std::vector<uint8_t>(3000, 0xa5)};
    std::string error;
    if (!imgpack::write_file(g_image, imgpack::Header(), components, &error))
        abort();
    // Progress and result lines are of no interest here.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    libqzvimg_set_device_log(1);
    // Once, not per input: starting libusb for nothing would be most of the time spent.
    libqzvupg_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t hwinfo[HWINFO_SIZE];
    uint8_t ports[UPG_PORT_PATH_LEN] = {1, 2};

    usb_replay_start(data, size);
    // What a run starts from: the first wrapper tag, no component record sent yet.
    qzvupg_trans_reset_pkt_number();
    qzvupg_app_proto_init();
    struct upg_device *dev = upg_usb_dev_open(1, ports);
    if (dev) {
        __get_device_info(dev, hwinfo);
        show_device_log(dev);
        image_do_upgrade(dev, g_image.c_str(), NULL);
        upg_usb_dev_close(dev);
    }
    return 0;
}
