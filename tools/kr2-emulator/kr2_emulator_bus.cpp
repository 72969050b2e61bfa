// The emulated USB bus on a umockdev testbed.
//
// Each appearance of a KR2 at a bus address is a Node: a sysfs entry whose binary attribute
// `descriptors` is where libusb reads the device and configuration descriptors, a device node
// under the testbed's /dev and an ioctl socket answering the usbfs ioctls libusb 1.0 issues.
// Control transfers arrive as SUBMITURB; the device model answers at once and the URB waits
// until libusb reaps it (REAPURBNDELAY), or, for a device that stopped answering, until libusb
// discards it after its time-out.
//
// libusb polls the device node for POLLOUT before reaping. umockdev's regular-file node is
// always writable, which would make libusb spin while a transfer is pending, so the node is a
// FIFO holding a single one-page slot: the emulator keeps one byte in it (not writable) while
// nothing can be reaped and empties it (writable) while a URB is ready.
//
// A device restarting leaves the bus ("remove" uevent, then the sysfs entry goes) and comes back
// at a new address, because libusb caches descriptors per bus and address. Nodes are kept until
// the end: a client may still hold the old node open and gets ENODEV from it.
#include "kr2_emulator.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace kr2emu {

namespace {

constexpr int BUS_NUMBER = 1;
constexpr uint32_t RESTART_LEAVE_DELAY_MS = 10;  // the host reaps the request's status first

struct PendingUrb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urbData = nullptr;
    UMockdevIoctlData* bufferData = nullptr;
    unsigned long clientAddress = 0;
    bool ready = false;
    int status = 0;
    int actualLength = 0;
    std::vector<uint8_t> inData;
};

struct Node {
    struct Emulated* owner = nullptr;
    int address = 0;
    std::string devnode;   // /dev/bus/usb/001/002 as the client sees it
    std::string syspath;   // /sys/devices/... as umockdev names it
    std::string recordPath;  // the same without /sys, as its record format wants it
    std::string fifoPath;  // the node's real path inside the testbed
    int fifoFd = -1;
    bool present = true;
    bool fifoReady = false;
    std::deque<PendingUrb> urbs;
    // The open device node (one ioctl client per open) holding the claim of the DFU interface,
    // referenced; usbfs lets one file hold an interface, and frees it when the file is closed.
    UMockdevIoctlClient* claimOwner = nullptr;
};

struct Emulated {
    Bus* bus = nullptr;
    Kr2Device device;
    std::string port;  // sysfs name, e.g. "1-1"
    Node* node = nullptr;
    guint detachTimer = 0;
    bool cableOut = false;     // pulled with SIGUSR1; a restart does not bring it back
    bool plugPending = false;  // a restart's return to the bus is scheduled
};

}  // namespace

struct Bus {
    const Options* options = nullptr;
    Options faultless;  // the options of the KR2 that --faults-on leaves out
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string root;
    std::mutex mutex;  // guards everything below and the device models
    std::vector<std::unique_ptr<Node>> nodes;
    Emulated kr2[2];
    int deviceCount = 1;
    int nextAddress = 2;
    std::mutex traceMutex;
    FILE* traceFile = nullptr;
    bool accessDenied = false;  // new device nodes are created not openable
};

namespace {

void emit_trace(Bus* bus, const std::string& line) {
    std::lock_guard<std::mutex> lock(bus->traceMutex);
    if (bus->traceFile) {
        fprintf(bus->traceFile, "%s\n", line.c_str());
        fflush(bus->traceFile);
    }
    if (bus->options->verbose) fprintf(stderr, "kr2-emulator: %s\n", line.c_str());
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// The FIFO that stands in for the device node.

bool fifo_create(Node* node, bool openable) {
    std::string dir = node->fifoPath.substr(0, node->fifoPath.rfind('/'));
    g_mkdir_with_parents(dir.c_str(), 0755);
    if (mkfifo(node->fifoPath.c_str(), 0666) != 0) return false;
    node->fifoFd = open(node->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (node->fifoFd < 0) return false;
    // Mode 0 is what a node without the udev rule is to a user: open() fails with EACCES, which
    // libusb reports as LIBUSB_ERROR_ACCESS. The emulator keeps its own descriptor.
    if (!openable && chmod(node->fifoPath.c_str(), 0) != 0) return false;
    fcntl(node->fifoFd, F_SETPIPE_SZ, 4096);
    uint8_t byte = 0;
    if (write(node->fifoFd, &byte, 1) != 1) return false;
    node->fifoReady = false;
    return true;
}

void urb_release(PendingUrb* urb) {
    if (urb->bufferData) g_object_unref(urb->bufferData);
    if (urb->urbData) g_object_unref(urb->urbData);
    if (urb->client) g_object_unref(urb->client);
    urb->bufferData = nullptr;
    urb->urbData = nullptr;
    urb->client = nullptr;
}

// umockdev (0.17) never closes the stream of a client that died while the answer to its
// ioctl was being written back: that client stays "connected", though umockdev itself no
// longer refers to it (a live client always has a read of its next request pending). Only
// our own references hold it then: its claim and its URBs never reaped.
bool client_orphaned(const Node* node, UMockdevIoctlClient* client) {
    guint ours = node->claimOwner == client ? 1 : 0;
    for (const PendingUrb& urb : node->urbs) ours += urb.client == client ? 1 : 0;
    return __atomic_load_n(&G_OBJECT(client)->ref_count, __ATOMIC_ACQUIRE) <= ours;
}

bool client_gone(const Node* node, UMockdevIoctlClient* client) {
    return !umockdev_ioctl_client_get_connected(client) || client_orphaned(node, client);
}

// URBs of a client that closed the node or died are never reaped; drop them, or a ready one
// would keep the node writable for everyone else. (umockdev 0.17 does not emit
// client-vanished, so the client's connected state is checked instead.)
void prune_closed_clients(Node* node) {
    for (auto it = node->urbs.begin(); it != node->urbs.end();) {
        if (!client_gone(node, it->client)) {
            ++it;
            continue;
        }
        urb_release(&*it);
        it = node->urbs.erase(it);
    }
}

void fifo_update(Node* node) {
    prune_closed_clients(node);
    bool ready = false;
    for (const PendingUrb& urb : node->urbs) ready = ready || urb.ready;
    if (ready == node->fifoReady || node->fifoFd < 0) return;
    uint8_t byte = 0;
    ssize_t done = ready ? read(node->fifoFd, &byte, 1) : write(node->fifoFd, &byte, 1);
    (void)done;
    node->fifoReady = ready;
}

// ---------------------------------------------------------------------------------------------
// URBs.

// A device leaving the bus ends its pending URBs the way the kernel does.
void node_disconnect(Node* node) {
    node->present = false;
    for (PendingUrb& urb : node->urbs) {
        if (urb.ready) continue;
        urb.ready = true;
        urb.status = -ESHUTDOWN;
        urb.actualLength = 0;
    }
    fifo_update(node);
}

void schedule_action(Emulated* emulated, BusAction action);

void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

UMockdevIoctlData* resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error) {
        fprintf(stderr, "kr2-emulator: cannot read client memory: %s\n", error->message);
        g_error_free(error);
        return nullptr;
    }
    return child;
}

void submit_urb(Node* node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) return complete(client, -1, EFAULT);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (!node->present) {
        // Traced, so a test can show that nothing was sent to a device that is gone.
        node->owner->device.trace("GONE address=" + std::to_string(node->address) + " -> no device");
        return complete(client, -1, ENODEV);
    }
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x7F) != 0) return complete(client, -1, ENOENT);
    if (urb->buffer_length < 8) return complete(client, -1, EINVAL);
    UMockdevIoctlData* bufferData = resolve(urbData, offsetof(usbdevfs_urb, buffer), urb->buffer_length);
    if (!bufferData) return complete(client, -1, EFAULT);

    const uint8_t* bytes = bufferData->data;
    Setup setup;
    setup.bmRequestType = bytes[0];
    setup.bRequest = bytes[1];
    setup.wValue = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    setup.wIndex = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
    setup.wLength = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
    size_t room = static_cast<size_t>(urb->buffer_length) - 8;
    if (setup.wLength > room) return complete(client, -1, EINVAL);
    bool in = (setup.bmRequestType & 0x80) != 0;

    ControlResult result = device_control(&node->owner->device, setup, bytes + 8, in ? 0 : setup.wLength);

    PendingUrb pending;
    pending.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    pending.urbData = static_cast<UMockdevIoctlData*>(g_object_ref(urbData));
    pending.bufferData = static_cast<UMockdevIoctlData*>(g_object_ref(bufferData));
    pending.clientAddress = urbData->client_addr;
    switch (result.outcome) {
        case Outcome::Ok:
            pending.ready = true;
            if (in) {
                pending.inData = std::move(result.data);
                if (pending.inData.size() > setup.wLength) pending.inData.resize(setup.wLength);
                pending.actualLength = static_cast<int>(pending.inData.size());
            } else {
                pending.actualLength = setup.wLength;
            }
            break;
        case Outcome::Stall:
            pending.ready = true;
            pending.status = -EPIPE;
            break;
        case Outcome::Hang:
            break;
        case Outcome::Disconnect:
            break;
    }
    node->urbs.push_back(std::move(pending));
    if (result.outcome == Outcome::Disconnect) node_disconnect(node);
    fifo_update(node);
    complete(client, 0, 0);
    if (result.action != BusAction::None) schedule_action(node->owner, result.action);
}

void reap_urb(Node* node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    auto it = node->urbs.begin();
    while (it != node->urbs.end() && !(it->ready && it->client == client)) ++it;
    if (it == node->urbs.end()) {
        bool pending = false;
        for (const PendingUrb& urb : node->urbs) pending = pending || urb.client == client;
        return complete(client, -1, node->present || pending ? EAGAIN : ENODEV);
    }
    UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
    if (!slot) return complete(client, -1, EFAULT);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urbData->data);
    urb->status = it->status;
    urb->actual_length = it->actualLength;
    if (!it->inData.empty() && it->bufferData) {
        memcpy(it->bufferData->data + 8, it->inData.data(), it->inData.size());
    }
    umockdev_ioctl_data_set_ptr(slot, 0, it->urbData);
    urb_release(&*it);
    node->urbs.erase(it);
    fifo_update(node);
    complete(client, 0, 0);
}

void discard_urb(Node* node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
    for (PendingUrb& urb : node->urbs) {
        if (urb.client != client || urb.clientAddress != address) continue;
        if (urb.ready) break;  // completed already: the host reaps it as it is
        urb.ready = true;
        urb.status = -ENOENT;
        urb.actualLength = 0;
        fifo_update(node);
        return complete(client, 0, 0);
    }
    complete(client, -1, EINVAL);
}

// ---------------------------------------------------------------------------------------------
// Claims, as usbfs keeps them: per open file of the node. A claim held by another file is
// refused with EBUSY; closing the file (a process that exits) releases it.

void drop_claim_owner(Node* node) {
    if (node->claimOwner) g_object_unref(node->claimOwner);
    node->claimOwner = nullptr;
}

int claim(Node* node, UMockdevIoctlClient* client, uint32_t number) {
    Kr2Device* device = &node->owner->device;
    // A process that has gone closed its file, and the kernel released its claim with it.
    if (node->claimOwner && node->claimOwner != client && client_gone(node, node->claimOwner)) {
        if (umockdev_ioctl_client_get_connected(node->claimOwner)) device->trace("HOLDER GONE -> its claim released");
        drop_claim_owner(node);
    }
    if (node->claimOwner && node->claimOwner != client && number == dfu_interface_number(*device)) {
        device->trace("CLAIM interface=" + std::to_string(number) + " -> busy (claimed by another program)");
        return EBUSY;
    }
    if (node->claimOwner == client && number == dfu_interface_number(*device)) {
        device->trace("CLAIM interface=" + std::to_string(number) + " (claimed already)");
        return 0;
    }
    int error = device_claim(device, number);
    if (error == 0) node->claimOwner = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    return error;
}

int release(Node* node, UMockdevIoctlClient* client, uint32_t number) {
    Kr2Device* device = &node->owner->device;
    if (number == dfu_interface_number(*device) && node->claimOwner != client) {
        device->trace("RELEASE interface=" + std::to_string(number) + " -> not claimed by this program");
        return EINVAL;
    }
    int error = device_release(device, number);
    if (error == 0) drop_claim_owner(node);
    return error;
}

// ---------------------------------------------------------------------------------------------
// The ioctl handler (testbed worker thread).

Node* find_node(Bus* bus, const char* devnode) {
    for (auto& node : bus->nodes) {
        if (node->devnode == devnode) return node.get();
    }
    return nullptr;
}

uint32_t read_u32(UMockdevIoctlData* arg, bool* good) {
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(uint32_t));
    *good = data != nullptr;
    return data ? *reinterpret_cast<uint32_t*>(data->data) : 0;
}

void reply_errno(UMockdevIoctlClient* client, int error) { complete(client, error ? -1 : 0, error); }

void handle_ioctl_locked(Node* node, UMockdevIoctlClient* client) {
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Kr2Device* device = &node->owner->device;
    bool good = true;
    switch (request) {
        case USBDEVFS_SUBMITURB:
            return submit_urb(node, client, arg);
        case USBDEVFS_REAPURB:  // libusb only reaps without waiting; a blocking reap is not emulated
        case USBDEVFS_REAPURBNDELAY:
            return reap_urb(node, client, arg);
        case USBDEVFS_DISCARDURB:
            return discard_urb(node, client, arg);
        default:
            break;
    }
    if (!node->present) return complete(client, -1, ENODEV);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(uint32_t));
            if (!data) return complete(client, -1, EFAULT);
            *reinterpret_cast<uint32_t*>(data->data) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            return complete(client, 0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE: {
            uint32_t number = read_u32(arg, &good);
            return good ? reply_errno(client, claim(node, client, number)) : complete(client, -1, EFAULT);
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
            if (!data) return complete(client, -1, EFAULT);
            uint32_t number = reinterpret_cast<usbdevfs_disconnect_claim*>(data->data)->interface;
            int error = claim(node, client, number);
            return reply_errno(client, error == ENOENT ? EINVAL : error);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            uint32_t number = read_u32(arg, &good);
            return good ? reply_errno(client, release(node, client, number)) : complete(client, -1, EFAULT);
        }
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_setinterface));
            if (!data) return complete(client, -1, EFAULT);
            auto* set = reinterpret_cast<usbdevfs_setinterface*>(data->data);
            return reply_errno(client, device_set_interface(device, set->interface, set->altsetting));
        }
        case USBDEVFS_SETCONFIGURATION: {
            uint32_t value = read_u32(arg, &good);
            return reply_errno(client, good && value <= 1 ? 0 : EINVAL);
        }
        case USBDEVFS_IOCTL: {
            // Kernel driver connect/disconnect: no kernel driver is bound to the DFU interface.
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_ioctl));
            if (!data) return complete(client, -1, EFAULT);
            int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
            return reply_errno(client, code == static_cast<int>(USBDEVFS_DISCONNECT) ? ENODATA : 0);
        }
        case USBDEVFS_GETDRIVER:
            return complete(client, -1, ENODATA);
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
            return complete(client, 0, 0);
        case USBDEVFS_RESET: {
            // The reset completes; a device that restarts on it leaves the bus right after.
            BusAction action = device_usb_reset(device);
            complete(client, 0, 0);
            return schedule_action(node->owner, action);
        }
        default:
            return complete(client, -1, ENOTTY);
    }
}

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Bus* bus = static_cast<Bus*>(data);
    std::lock_guard<std::mutex> lock(bus->mutex);
    Node* node = find_node(bus, umockdev_ioctl_client_get_devnode(client));
    if (!node) {
        complete(client, -1, ENODEV);
        return TRUE;
    }
    handle_ioctl_locked(node, client);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Plugging and unplugging (main thread).

std::string sysfs_record(const Emulated& emulated, const Node& node) {
    const Kr2Device& device = emulated.device;
    std::vector<uint8_t> descriptors = device_descriptor(device);
    std::vector<uint8_t> config = configuration_descriptor(device);
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    bool exists = false;
    std::string serial = string_for_index(device, 3, &exists);
    char buffer[4096];
    int minor = (BUS_NUMBER - 1) * 128 + node.address - 1;
    snprintf(buffer, sizeof(buffer),
             "P: %s\n"
             "E: SUBSYSTEM=usb\n"
             "E: DEVTYPE=usb_device\n"
             "E: DEVNAME=%s\n"
             "E: BUSNUM=%03d\n"
             "E: DEVNUM=%03d\n"
             "E: MAJOR=189\n"
             "E: MINOR=%d\n"
             "E: PRODUCT=%x/%x/%x\n"
             "E: TYPE=0/0/0\n"
             "E: DRIVER=usb\n"
             "E: ID_VENDOR_ID=%04x\n"
             "E: ID_MODEL_ID=%04x\n"
             "A: busnum=%d\n"
             "A: devnum=%d\n"
             "A: devpath=%s\n"
             "A: idVendor=%04x\n"
             "A: idProduct=%04x\n"
             "A: bcdDevice=%04x\n"
             "A: bConfigurationValue=1\n"
             "A: bNumConfigurations=1\n"
             "A: bDeviceClass=00\n"
             "A: bMaxPacketSize0=64\n"
             "A: speed=480\n"
             "A: manufacturer=Halvo Audio\n"
             "A: product=KR2\n"
             "A: serial=%s\n"
             "A: dev=189:%d\n"
             "H: descriptors=%s\n",
             node.recordPath.c_str(), node.devnode.c_str(), BUS_NUMBER, node.address, minor, KR2_VENDOR_ID,
             KR2_PRODUCT_ID, device.options->release, KR2_VENDOR_ID, KR2_PRODUCT_ID, BUS_NUMBER, node.address,
             emulated.port.substr(2).c_str(), KR2_VENDOR_ID, KR2_PRODUCT_ID, device.options->release,
             serial.c_str(), minor, hex(descriptors).c_str());
    return buffer;
}

bool plug(Emulated* emulated, Mode mode, std::string* error) {
    Bus* bus = emulated->bus;
    Node* node = nullptr;
    {
        std::lock_guard<std::mutex> lock(bus->mutex);
        device_enter_mode(&emulated->device, mode);
        auto owned = std::make_unique<Node>();
        node = owned.get();
        node->owner = emulated;
        node->address = bus->nextAddress++;
        char devnode[64];
        snprintf(devnode, sizeof(devnode), "/dev/bus/usb/%03d/%03d", BUS_NUMBER, node->address);
        node->devnode = devnode;
        node->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + emulated->port;
        node->recordPath = node->syspath.substr(4);
        node->fifoPath = bus->root + devnode;
        if (!fifo_create(node, !bus->accessDenied)) {
            *error = "cannot create the device node " + node->fifoPath + ": " + strerror(errno);
            return false;
        }
        bus->nodes.push_back(std::move(owned));
        emulated->node = node;
    }
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(bus->testbed, node->devnode.c_str(), bus->handler, &gerror) ||
        !umockdev_testbed_add_from_string(bus->testbed, sysfs_record(*emulated, *node).c_str(), &gerror)) {
        *error = std::string("umockdev: ") + (gerror ? gerror->message : "failed");
        if (gerror) g_error_free(gerror);
        return false;
    }
    emulated->device.trace(std::string("ARRIVE address=") + std::to_string(node->address) +
                           (mode == Mode::Normal ? " mode=normal" : " mode=update"));
    return true;
}

void unplug(Emulated* emulated) {
    Bus* bus = emulated->bus;
    Node* node = nullptr;
    {
        std::lock_guard<std::mutex> lock(bus->mutex);
        node = emulated->node;
        if (!node) return;
        emulated->node = nullptr;
        node_disconnect(node);
    }
    // The remove uevent needs the sysfs entry, so it goes out first.
    umockdev_testbed_uevent(bus->testbed, node->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(bus->testbed, node->syspath.c_str());
    unlink(node->fifoPath.c_str());
    emulated->device.trace("LEAVE address=" + std::to_string(node->address));
}

struct PlugLater {
    Emulated* emulated;
    Mode mode;
};

gboolean plug_later(gpointer data) {
    auto* later = static_cast<PlugLater*>(data);
    later->emulated->plugPending = false;
    std::string error;
    if (!later->emulated->cableOut && !plug(later->emulated, later->mode, &error))
        fprintf(stderr, "kr2-emulator: %s\n", error.c_str());
    delete later;
    return G_SOURCE_REMOVE;
}

struct LeaveLater {
    Emulated* emulated;
    BusAction action;
};

gboolean leave_later(gpointer data) {
    auto* later = static_cast<LeaveLater*>(data);
    unplug(later->emulated);
    if (later->action == BusAction::RestartUpdate || later->action == BusAction::RestartNormal) {
        Mode mode = later->action == BusAction::RestartUpdate ? Mode::Update : Mode::Normal;
        later->emulated->plugPending = true;
        g_timeout_add(later->emulated->bus->options->returnDelayMs, plug_later, new PlugLater{later->emulated, mode});
    }
    delete later;
    return G_SOURCE_REMOVE;
}

gboolean detach_expired(gpointer data) {
    auto* emulated = static_cast<Emulated*>(data);
    std::lock_guard<std::mutex> lock(emulated->bus->mutex);
    emulated->detachTimer = 0;
    device_detach_expired(&emulated->device);
    return G_SOURCE_REMOVE;
}

// Runs on the worker thread with the bus lock held; the testbed work happens on the main loop.
void schedule_action(Emulated* emulated, BusAction action) {
    switch (action) {
        case BusAction::None:
            return;
        case BusAction::ArmDetach:
            if (emulated->detachTimer) g_source_remove(emulated->detachTimer);
            emulated->detachTimer = g_timeout_add(emulated->bus->options->detachTimeoutMs[0], detach_expired, emulated);
            return;
        case BusAction::RestartUpdate:
        case BusAction::RestartNormal:
        case BusAction::LeaveForever:
            g_timeout_add(RESTART_LEAVE_DELAY_MS, leave_later, new LeaveLater{emulated, action});
            return;
    }
}

}  // namespace

Bus* bus_start(const Options* options, std::string* error) {
    auto* bus = new Bus();
    bus->options = options;
    if (!options->tracePath.empty()) {
        bus->traceFile = fopen(options->tracePath.c_str(), "w");
        if (!bus->traceFile) {
            *error = "cannot write " + options->tracePath;
            delete bus;
            return nullptr;
        }
    }
    bus->accessDenied = options->denyAccess;
    // The command may run as another user: the testbed (sysfs, uevent and ioctl sockets) must be
    // usable by it, as /sys and /dev are on a real system; only the KR2's node is kept from it.
    // The preload binds the command's uevent socket in the testbed's root, which is therefore
    // writable by all, with the sticky bit of /tmp.
    if (options->denyAccess) umask(0);
    bus->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(bus->testbed);
    bus->root = root;
    g_free(root);
    if (options->denyAccess && chmod(bus->root.c_str(), 01777) != 0) {
        *error = "cannot open the testbed " + bus->root + " to other users: " + strerror(errno);
        bus_stop(bus);
        return nullptr;
    }
    bus->handler = umockdev_ioctl_base_new();
    g_signal_connect(bus->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), bus);

    bus->deviceCount = options->twoDevices ? 2 : 1;
    Mode mode = options->startInUpdate ? Mode::Update : Mode::Normal;
    for (int i = 0; i < bus->deviceCount; ++i) {
        Emulated* emulated = &bus->kr2[i];
        emulated->bus = bus;
        emulated->port = "1-" + std::to_string(i + 1);
        std::string prefix = i == 0 ? "" : "#2 ";
        emulated->device.trace = [bus, prefix](const std::string& line) { emit_trace(bus, prefix + line); };
        bool spared = options->faultsOn != 0 && options->faultsOn != i + 1;
        if (spared) bus->faultless = without_faults(*options);
        device_init(&emulated->device, spared ? &bus->faultless : options, i, mode);
        if (!plug(emulated, mode, error)) {
            bus_stop(bus);
            return nullptr;
        }
        if (emulated->device.options->hasInterruptedDownload) {
            std::lock_guard<std::mutex> lock(bus->mutex);
            device_hold_interrupted_download(&emulated->device);
        }
    }
    return bus;
}

void bus_toggle_cable(Bus* bus) {
    Emulated* emulated = &bus->kr2[0];
    if (!emulated->cableOut) {
        emulated->cableOut = true;
        unplug(emulated);  // nothing to do while a restart has it off the bus
        return;
    }
    emulated->cableOut = false;
    // Back in, the device starts in normal mode, unless a restart is about to bring it back.
    if (emulated->node || emulated->plugPending) return;
    std::string error;
    if (!plug(emulated, Mode::Normal, &error)) fprintf(stderr, "kr2-emulator: %s\n", error.c_str());
}

void bus_grant_access(Bus* bus) {
    {
        std::lock_guard<std::mutex> lock(bus->mutex);
        bus->accessDenied = false;
        for (auto& node : bus->nodes) {
            if (node->present) chmod(node->fifoPath.c_str(), 0666);
        }
    }
    emit_trace(bus, "ACCESS granted");
}

void bus_stop(Bus* bus) {
    // No handler may run on the worker thread once the bus is gone.
    if (bus->handler) g_signal_handlers_disconnect_by_data(bus->handler, bus);
    {
        std::lock_guard<std::mutex> lock(bus->mutex);
        for (int i = 0; i < bus->deviceCount; ++i) {
            // A finished download was written when it ended; keep what arrived of an unfinished one.
            Kr2Device& device = bus->kr2[i].device;
            if (!device.saved) device_write_received(device);
            device.saved = true;
        }
        for (auto& node : bus->nodes) {
            for (PendingUrb& urb : node->urbs) urb_release(&urb);
            node->urbs.clear();
            drop_claim_owner(node.get());
            if (node->fifoFd >= 0) close(node->fifoFd);
            node->fifoFd = -1;
        }
    }
    if (bus->testbed) g_object_unref(bus->testbed);  // removes the testbed directory
    if (bus->handler) g_object_unref(bus->handler);
    if (bus->traceFile) fclose(bus->traceFile);
    bus->testbed = nullptr;
    bus->handler = nullptr;
    bus->traceFile = nullptr;
    delete bus;
}

}  // namespace kr2emu
