// The compressed-image stream: the packets of one coded frame, one bit plane per second,
// until the byte budget is spent.
#include <cstring>

#include "lib/codec.h"
#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "pit/pit.h"

// Builds and sends the packet stream of one coded frame. do_bitplanes sends three image-start
// packets, then one object for each bit from 31 down whose mask bit is set: a start packet, the
// sign-tree data, the plane-tree data, and an end packet followed by a pause. It ends with three
// image-end packets. Each writer assembles its body in the shared body buffer and passes it to
// pit_write, which frames it into packet and hands it to the current pit_io. obj_id and obj_bit
// carry the position between the writers and must be set before start_object, dump_data and
// end_object run.
int obj_id = 0;
int obj_bit = 0;

namespace {

int queue_send(const std::uint8_t* frame, int len, void*)
{
    zq4m_mqueue(frame, len, PIT_QUEUE_PRIORITY);
    return 0;
}

void queue_pause(void*)
{
    zq4m_sleep(1);
}

// Never null: pit_set_io turns a null argument back into the worker's queue output.
const pit_io* io = &pit_io_queue;

// Both buffers are shared by every writer; each writer rebuilds body from position 0, and
// pit_write finishes its frame before the next one starts.
std::uint8_t packet[PIT_PACKET_BUF];
std::uint8_t body[PIT_PACKET_BUF];

pit_result result;
// A negative value turns the stop off; the check sits at the end of each plane in do_bitplanes.
long budget = PIT_BUDGET;

}  // namespace

const pit_io pit_io_queue = {queue_send, queue_pause, nullptr};

void pit_set_io(const pit_io* p)
{
    io = p ? p : &pit_io_queue;
}

void pit_set_budget(long bytes)
{
    budget = bytes;
}

const pit_result& pit_last_result()
{
    return result;
}

int pit_write(int address, const std::uint8_t* b, int n)
{
    const int len = zq4m_frame(packet, PIT_PACKET_BUF, static_cast<std::uint8_t>(address), b, n);
    // A body that zq4m_frame cannot frame is dropped without being counted or sent; the caller
    // still gets 0.
    if (len < 0)
        return 0;
    ++result.packets;
    result.frame_bytes += len;
    io->send(packet, len, io->ctx);
    return 0;
}

int start_image(int address)
{
    const int cap = PIT_PACKET_BUF;
    int p = 0;
    p = encodeU1(body, p, cap, PIT_T_IMAGE_START1);
    p = encodeU1(body, p, cap, 0);
    p = encodeU1(body, p, cap, 0);
    p = encodeU1(body, p, cap, 2);
    p = encodeU1(body, p, cap, 0);
    p = encodeUV(body, p, cap, 1);
    p = encodeUV(body, p, cap, PIT_WIDTH);
    p = encodeUV(body, p, cap, PIT_HEIGHT);
    p = encodeU1(body, p, cap, 3);
    pit_write(address, body, p);

    p = 0;
    p = encodeU1(body, p, cap, PIT_T_IMAGE_START2);
    p = encodeUV(body, p, cap, 0);
    pit_write(address, body, p);

    p = 0;
    p = encodeU1(body, p, cap, PIT_T_IMAGE_START3);
    p = encodeUV(body, p, cap, 0);
    // Total size in bits of 32 full planes: 32 * 340400 = 10892800.
    p = encodeUV(body, p, cap, 32L * PIT_COEFS);
    pit_write(address, body, p);
    return 3;
}

int roiSpecEncode(std::uint8_t* buf, int pos)
{
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, 0);
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, 0);
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, PIT_WIDTH);
    return encodeUV(buf, pos, PIT_PACKET_BUF, PIT_HEIGHT);
}

int objSpecEncode(std::uint8_t* buf, int pos)
{
    pos = roiSpecEncode(buf, pos);
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, 0);
    // One byte giving the bit of this object, bit * 8 + 1; for bit 11 it is 89.
    return encodeU1(buf, pos, PIT_PACKET_BUF, obj_bit * 8 + 1);
}

int allocHeaderEncode(std::uint8_t* buf, int pos)
{
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, PIT_TREE);
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, PIT_TREE);
    return encodeUV(buf, pos, PIT_PACKET_BUF, 801);
}

int objHeaderEncode(std::uint8_t* buf, int pos)
{
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, obj_id);
    pos = encodeUV(buf, pos, PIT_PACKET_BUF, 0);
    pos = objSpecEncode(buf, pos);
    pos = allocHeaderEncode(buf, pos);
    return allocHeaderEncode(buf, pos);
}

int start_object(int address)
{
    int p = encodeU1(body, 0, PIT_PACKET_BUF, PIT_T_OBJECT_START);
    p = objHeaderEncode(body, p);
    // For obj_id 20 this is 20 * 340400 = 6808000.
    p = encodeUV(body, p, PIT_PACKET_BUF, static_cast<std::int64_t>(obj_id) * PIT_COEFS);
    pit_write(address, body, p);
    return 1;
}

int dump_data(int address, int type, const std::uint8_t* bytes, int length)
{
    int sent = 0;
    // A length of 300 gives parts of 128, 128 and 44 bytes; a length of 0 sends nothing and
    // returns 0.
    for (int at = 0; at < length; at += PIT_DATA_MAX) {
        const int n = length - at < PIT_DATA_MAX ? length - at : PIT_DATA_MAX;
        int p = encodeU1(body, 0, PIT_PACKET_BUF, type);
        p = encodeUV(body, p, PIT_PACKET_BUF, obj_id);
        p = encodeUV(body, p, PIT_PACKET_BUF, n);
        std::memcpy(body + p, bytes + at, static_cast<std::size_t>(n));
        pit_write(address, body, p + n);
        ++sent;
    }
    return sent;
}

int end_object(int address)
{
    int p = encodeU1(body, 0, PIT_PACKET_BUF, PIT_T_OBJECT_END);
    p = encodeUV(body, p, PIT_PACKET_BUF, obj_id);
    p = encodeU1(body, p, PIT_PACKET_BUF, 0);
    pit_write(address, body, p);
    // The pause comes after the end packet has been sent, so in the worker every plane is followed
    // by one second of waiting.
    io->pause(io->ctx);
    return 1;
}

int end_image(int address)
{
    int p = encodeU1(body, 0, PIT_PACKET_BUF, PIT_T_IMAGE_END1);
    p = encodeUV(body, p, PIT_PACKET_BUF, 0);
    pit_write(address, body, p);

    p = encodeU1(body, 0, PIT_PACKET_BUF, PIT_T_IMAGE_END2);
    p = encodeUV(body, p, PIT_PACKET_BUF, 0);
    p = encodeU4(body, p, PIT_PACKET_BUF, 0);
    p = encodeU4(body, p, PIT_PACKET_BUF, 0);
    pit_write(address, body, p);

    p = encodeU1(body, 0, PIT_PACKET_BUF, PIT_T_IMAGE_END3);
    pit_write(address, body, p);
    return 3;
}

namespace {

// Tree, packing, run-length code and squeeze of one quad plane lying in buf; the squeezed
// bytes end up in s->out. Returns their count.
int code_tree(pit_state* s, std::uint8_t* buf)
{
    // buf serves as both level 0 and the tree, so the plane in buf is overwritten by its tree and
    // then packed in place.
    const int len = pitQuad2xTree(buf, buf, PIT_WIDTH, PIT_HEIGHT);
    const int packed = pitQuad2xPack(buf, buf, len);
    const int ncode = pitQuadEncode(s->code, buf, packed);
    return pitQuadSqueeze(s->out, s->code, ncode);
}

}  // namespace

int do_bitplanes(pit_state* s)
{
    result = {};
    result.lowest_bit = -1;
    const std::uint32_t m = do_mask(s);
    obj_id = 0;
    start_image(PIT_ADDRESS);
    int total = 0;
    // obj_id rises on skipped bits too, so an object's id is always 31 - obj_bit, and after a full
    // run it is 32.
    for (obj_bit = 31; obj_bit >= 0; --obj_bit, ++obj_id) {
        if (!(m & (1u << obj_bit)))
            continue;
        bitplane(s->u, s->v, s->sign, s->coef, PIT_WIDTH, PIT_HEIGHT, obj_bit);
        start_object(PIT_ADDRESS);
        // s->out is shared by both trees, so the sign code must be sent before the plane tree is
        // coded.
        const int nu = code_tree(s, s->u);
        dump_data(PIT_ADDRESS, PIT_T_SIGN_DATA, s->out, nu);
        const int nv = code_tree(s, s->v);
        dump_data(PIT_ADDRESS, PIT_T_PLANE_DATA, s->out, nv);
        end_object(PIT_ADDRESS);
        ++result.planes;
        result.lowest_bit = obj_bit;
        result.plane_bytes[obj_bit] = nu + nv;
        total += nu + nv;
        result.code_bytes = total;
        // The check follows the sending, so the plane that crosses the budget goes out whole and
        // is the last one; a mask of 0 sends no object at all.
        if (budget >= 0 && total > budget)
            break;
    }
    end_image(PIT_ADDRESS);
    return 3;
}
