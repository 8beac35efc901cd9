// Xext/glx/direct/directwork.cpp - the work budget of a render request: display
// lists costed along their nesting when they are made, evaluated points by
// the order of their maps.
#include "Xext/glx/direct/directwork.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/indirect/commandheads.h"
#include "runtime/logging.h"
#include "xhelpers/gldatatype.h"

namespace {

constexpr uint32_t glEndOpcode = 23;

// Past the budget whatever else a request spends: a cost that saturates.
constexpr uint64_t unbounded = UINT64_MAX / 2;

uint64_t add(uint64_t a, uint64_t b)
{
    return std::min(unbounded, a + std::min(unbounded, b));
}

uint64_t times(uint64_t a, uint64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return a > unbounded / b ? unbounded : a * b;
}

// A list of a share group: its own work and the lists it calls (sorted by
// name, with how often), its cost with theirs.
struct ListRecord {
    uint64_t own = 0;
    std::vector<std::pair<uint32_t, uint64_t>> calls;
    uint64_t cost = 0;
    uint64_t ownVertices = 0;
    uint64_t vertices = 0;            // with those of the lists it calls
    std::vector<DglListImage> images; // made each time it runs
    bool makesImages = false;         // it, or a list it calls at any depth
};

// A list being compiled by one context.
struct Draft {
    uint32_t group = 0;
    uint32_t list = 0;
    uint32_t mode = 0;
    uint64_t own = 0;
    uint64_t vertices = 0;
    std::map<uint32_t, uint64_t> calls;
    bool baseKnown = false; // a glListBase of this list precedes, and no call since
    uint32_t base = 0;
    uint64_t content = 0; // the bytes of the commands the list keeps
    std::vector<DglListImage> images;
    // Textures the list bound itself, and those it made generate their
    // mipmaps, by target, since its last call of another list.
    std::map<uint32_t, uint32_t> bound;
    std::set<uint32_t> automatic;
};

uint64_t key(uint32_t group, uint32_t list)
{
    return uint64_t(group) << 32 | list;
}

} // namespace

struct DglLists {
    std::map<uint64_t, ListRecord> lists;
    std::unordered_map<uint64_t, std::set<uint32_t>> callers; // may hold former callers
    std::unordered_map<uint32_t, Draft> drafts;               // by context handle
};

namespace {

DglLists *listsOf(DglInstance *instance)
{
    if (!instance->lists)
        instance->lists = new DglLists();
    return instance->lists;
}

uint32_t word(const uint8_t *p)
{
    uint32_t value;
    memcpy(&value, p, 4);
    return value;
}

// The cost of calling the list: the call, and what the list holds.
uint64_t callCost(const DglLists *work, uint32_t group, uint32_t list)
{
    if (!work)
        return 1;
    auto found = work->lists.find(key(group, list));
    return add(1, found == work->lists.end() ? 0 : found->second.cost);
}

// Bytes of one name of glCallLists; 0 for a type the library refuses.
uint32_t nameBytes(uint32_t type)
{
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_2_BYTES: return 2;
    case GL_3_BYTES: return 3;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
    case GL_4_BYTES: return 4;
    default: return 0;
    }
}

// The i-th name of glCallLists as the library reads it, before the base.
uint32_t nameAt(const uint8_t *names, uint32_t type, uint32_t i)
{
    switch (type) {
    case GL_BYTE: return uint32_t(int32_t(int8_t(names[i])));
    case GL_UNSIGNED_BYTE: return names[i];
    case GL_SHORT: {
        int16_t v;
        memcpy(&v, names + 2 * i, 2);
        return uint32_t(int32_t(v));
    }
    case GL_UNSIGNED_SHORT: {
        uint16_t v;
        memcpy(&v, names + 2 * i, 2);
        return v;
    }
    case GL_FLOAT: {
        float v;
        memcpy(&v, names + 4 * i, 4);
        return v >= 0 && v < 4294967296.0f ? uint32_t(v) : 0;
    }
    case GL_2_BYTES: return uint32_t(names[2 * i]) << 8 | names[2 * i + 1];
    case GL_3_BYTES:
        return uint32_t(names[3 * i]) << 16 | uint32_t(names[3 * i + 1]) << 8 | names[3 * i + 2];
    case GL_4_BYTES:
        return uint32_t(names[4 * i]) << 24 | uint32_t(names[4 * i + 1]) << 16 |
               uint32_t(names[4 * i + 2]) << 8 | names[4 * i + 3];
    default: return word(names + 4 * i);
    }
}

// The names of a glCallLists command lie in it; n is then its count.
bool callListsNames(const uint8_t *body, uint32_t length, uint32_t *n, uint32_t *type)
{
    int32_t count = int32_t(word(body));
    *type = word(body + 4);
    uint32_t bytes = nameBytes(*type);
    if (count <= 0 || !bytes || 8 + uint64_t(count) * bytes > length)
        return false;
    *n = uint32_t(count);
    return true;
}

// Points of a mesh over the range i1..i2 (and j1..j2).
uint64_t meshPoints(int32_t i1, int32_t i2, int32_t j1, int32_t j2)
{
    return times(uint64_t(std::abs(int64_t(i2) - i1)) + 1,
                 uint64_t(std::abs(int64_t(j2) - j1)) + 1);
}

// The dimension of the maps an evaluator command uses; 0 for another.
int evalDimension(uint32_t opcode)
{
    switch (opcode) {
    case 151:
    case 152:
    case 155:
    case 156: return 1;
    case 153:
    case 154:
    case 157:
    case 158: return 2;
    default: return 0;
    }
}

// Commands that leave the maps and their enables as they were: the orders
// read for one evaluator command hold for the next while only these come
// between.
bool keepsMaps(uint32_t opcode)
{
    return opcode == 4 || opcode == 23 || (opcode >= 6 && opcode <= 76) ||
           (opcode >= 147 && opcode <= 158);
}

// Points counted by an evaluator command of the body (the range fields
// known to be there): a mesh's, or the one point of a coordinate.
uint64_t evalPoints(uint32_t opcode, const uint8_t *body)
{
    auto at = [body](uint32_t offset) { return int32_t(word(body + offset)); };
    if (opcode == 155)
        return meshPoints(at(4), at(8), 0, 0);
    if (opcode == 157)
        return meshPoints(at(4), at(8), at(12), at(16));
    return 1;
}

// The highest order among the enabled maps of the dimension, 1 with none.
uint64_t enabledOrder(DglInstance *instance, int dimension)
{
    DglWork *work = &dGLLane(instance).work;
    if (!work->ordersKnown) {
        DglEntryPoints &gl = instance->entryPoints;
        for (int d = 0; d < 2; d++) {
            uint64_t highest = 1;
            GLenum first = d == 0 ? GL_MAP1_COLOR_4 : GL_MAP2_COLOR_4;
            for (GLenum target = first; target < first + 9; target++) {
                if (!gl.glIsEnabled(target))
                    continue;
                GLint orders[2] = {1, 1};
                gl.glGetMapiv(target, GL_ORDER, orders);
                uint64_t order = uint64_t(std::max(orders[0], 1));
                if (d == 1)
                    order *= uint64_t(std::max(orders[1], 1));
                highest = std::max(highest, order);
            }
            work->order[d] = highest;
        }
        work->ordersKnown = true;
    }
    return work->order[dimension - 1];
}

// The order a point compiled into a list may be evaluated at.
uint64_t highestOrder(DglInstance *instance, int dimension)
{
    uint64_t order = uint64_t(std::max(dGLQueryInteger(instance, GL_MAX_EVAL_ORDER), 1));
    return dimension == 2 ? order * order : order;
}

// Vertices a draw compiled into a list replays: its count.
uint64_t drawVertices(uint32_t opcode, const uint8_t *body, uint32_t length)
{
    uint32_t at;
    switch (opcode) {
    case 193: at = 0; break;
    case 295: at = 12; break;
    case 300: at = 8; break;
    case 301: at = 20; break;
    default: return 0;
    }
    if (uint64_t(at) + 4 > length)
        return 0;
    int32_t count = int32_t(word(body + at));
    return count > 0 ? uint64_t(count) : 0;
}

// Whether the command sets generic attribute 0, which inside glBegin/glEnd
// ends a vertex as glVertex does: the attribute forms (their index first),
// and the NV runs of attributes from an index (the count after it), which
// set 0 last.
bool setsAttributeZero(uint32_t opcode, const uint8_t *body, uint32_t length)
{
    bool single = (opcode >= 4189 && opcode <= 4201) || (opcode >= 4230 && opcode <= 4239) ||
                  (opcode >= 4265 && opcode <= 4277);
    bool run = opcode >= 4202 && opcode <= 4214;
    if ((!single && !run) || length < (run ? 8u : 4u) || word(body) != 0)
        return false;
    return single || int32_t(word(body + 4)) > 0;
}

// Vertices a command hands the library to draw: its own, or the points it
// evaluates; 0 for calls of lists (counted with their lists) and other
// commands. A draw from arrays counts here in a list only: run at once, its
// count is checked against what its arrays hold first, and its executor
// charges it then (dGLWorkDraw).
// The texture the library makes of an image drawn to the framebuffer
// (glBitmap: a byte a pixel; glDrawPixels: four components of its type,
// four bytes at least), held until drawn.
uint64_t drawnImageBytes(uint32_t opcode, const uint8_t *body, uint32_t length)
{
    if ((opcode != 5 && opcode != 173) || length < 36)
        return 0;
    auto at = [body](uint32_t offset) { return int32_t(word(body + offset)); };
    uint64_t width = uint64_t(std::max(at(20), 0)), height = uint64_t(std::max(at(24), 0));
    uint64_t texel =
        opcode == 5 ? 1 : std::max<uint64_t>(4, 4 * uint64_t(gltypeSize(word(body + 32))));
    return times(times(width, height), texel);
}

uint64_t commandVertices(uint32_t opcode, const uint8_t *body, uint32_t length, bool inList)
{
    if (opcode >= 65 && opcode <= 76) // glVertex
        return 1;
    if (opcode == 294 || setsAttributeZero(opcode, body, length)) // glArrayElement
        return 1;
    if (opcode >= 45 && opcode <= 48) // glRect
        return 4;
    if (evalDimension(opcode))
        return evalPoints(opcode, body);
    // glBitmap and glDrawPixels: a rectangle; in a list, with its image in
    // vertices of the least a vertex is taken to hold.
    if (opcode == 5 || opcode == 173)
        return add(4, inList ? drawnImageBytes(opcode, body, length) / dGLQueuedVertexBytes(0) : 0);
    return inList ? drawVertices(opcode, body, length) : 0;
}

// The current context's handle and share group; false with none.
bool currentGroup(DglInstance *instance, uint32_t *handle, uint32_t *group)
{
    DglContextHandle *record = dGLCurrentContext(instance);
    if (!record)
        return false;
    *handle = record->handle;
    *group = record->group;
    return true;
}

// The texture target whose binding an image of target goes to.
uint32_t textureOf(uint32_t target)
{
    return target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z
               ? GL_TEXTURE_CUBE_MAP
               : target;
}

// An image of target, level and bytes the list makes when it runs.
void noteImage(Draft &draft, uint32_t target, int32_t level, uint64_t bytes)
{
    auto bound = draft.bound.find(textureOf(target));
    uint32_t name = bound == draft.bound.end() ? 0 : bound->second;
    draft.images.push_back(DglListImage{target, level, name, bytes});
    if (level == 0 && draft.automatic.count(textureOf(target)))
        draft.images.push_back(DglListImage{target, dglMipmapChainLevel, name, bytes});
}

// The texture images and bindings of a command compiled into the draft.
void noteTextures(Draft &draft, uint32_t opcode, const uint8_t *body, uint32_t length)
{
    auto at = [body, length](uint32_t offset) {
        return offset + 4 <= length ? int32_t(word(body + offset)) : 0;
    };
    switch (opcode) {
    case 109:
    case 110:
        noteImage(draft, uint32_t(at(20)), at(24),
                  dGLTextureBytes(uint32_t(at(28)), at(32), opcode == 109 ? 1 : at(36), 1));
        break;
    case 4114:
        noteImage(draft, uint32_t(at(36)), at(40),
                  dGLTextureBytes(uint32_t(at(44)), at(48), at(52), at(56)));
        break;
    case 214:
    case 215:
    case 216: // compressed: the image's own size
        noteImage(draft, uint32_t(at(0)), at(4),
                  uint64_t(std::max(at(opcode == 216 ? 28 : 24), 0)));
        break;
    case 4119:
    case 4120:
        noteImage(draft, uint32_t(at(0)), at(4),
                  dGLTextureBytes(uint32_t(at(8)), at(20), opcode == 4119 ? 1 : at(24), 1));
        break;
    case 4117:
        if (at(4))
            draft.bound[uint32_t(at(0))] = uint32_t(at(4));
        else
            draft.bound.erase(uint32_t(at(0)));
        break;
    case 105:
    case 106:
    case 107:
    case 108: // the float forms too: the bits of 0.0f are 0
        if (uint32_t(at(4)) == GL_GENERATE_MIPMAP && at(8))
            draft.automatic.insert(uint32_t(at(0)));
        break;
    }
}

// What the command adds to the list the draft compiles.
void note(DglInstance *instance, Draft &draft, uint32_t opcode, const uint8_t *body,
          uint32_t length)
{
    // A call is counted with the list it calls (callCost).
    uint64_t own = 1;
    switch (opcode) {
    case 1:
        own = 0;
        draft.calls[word(body)]++;
        draft.baseKnown = false; // the list called may set another base
        draft.bound.clear();     // or bind other textures
        draft.automatic.clear();
        break;
    case 2: {
        uint32_t n, type;
        if (!callListsNames(body, length, &n, &type))
            break;
        own = 0;
        if (!draft.baseKnown) {
            // Names relative to a base the list does not set may name any
            // list, this one among them.
            own = unbounded;
            break;
        }
        for (uint32_t i = 0; i < n; i++)
            draft.calls[draft.base + nameAt(body + 8, type, i)]++;
        draft.baseKnown = false;
        draft.bound.clear();
        draft.automatic.clear();
        break;
    }
    case 3:
        draft.baseKnown = true;
        draft.base = word(body);
        break;
    case 141: // glPopAttrib may put another base back
        draft.baseKnown = false;
        break;
    default:
        if (int dimension = evalDimension(opcode))
            own = times(evalPoints(opcode, body), highestOrder(instance, dimension));
        else
            own = std::max<uint64_t>(1, drawVertices(opcode, body, length));
        draft.vertices = add(draft.vertices, commandVertices(opcode, body, length, true));
        noteTextures(draft, opcode, body, length);
        break;
    }
    draft.own = add(draft.own, own);
}

// The cost of a record from the costs its calls have now.
uint64_t costOf(const DglLists *work, uint32_t group, const ListRecord &record)
{
    uint64_t cost = record.own;
    for (const auto &[list, count] : record.calls)
        cost = add(cost, times(count, callCost(work, group, list)));
    return cost;
}

bool calls(const ListRecord &record, uint32_t list)
{
    auto at = std::lower_bound(record.calls.begin(), record.calls.end(),
                               std::make_pair(list, uint64_t(0)));
    return at != record.calls.end() && at->first == list;
}

// The costs of the list and of every list that calls it, at any depth,
// counted again: in call order from the bottom, and lists on a cycle (or
// calling into one) beyond any budget.
void recost(DglLists *work, uint32_t group, uint32_t changed)
{
    // Whom to count again: the changed list and its callers.
    std::set<uint32_t> affected = {changed};
    std::deque<uint32_t> walk = {changed};
    while (!walk.empty()) {
        uint32_t list = walk.front();
        walk.pop_front();
        auto found = work->callers.find(key(group, list));
        if (found == work->callers.end())
            continue;
        for (uint32_t caller : found->second)
            if (affected.insert(caller).second)
                walk.push_back(caller);
    }
    // Each affected list waits for the affected lists it calls.
    std::unordered_map<uint32_t, uint64_t> waiting;
    std::deque<uint32_t> ready;
    for (uint32_t list : affected) {
        auto record = work->lists.find(key(group, list));
        if (record == work->lists.end())
            continue;
        uint64_t pending = 0;
        for (const auto &call : record->second.calls)
            pending += affected.count(call.first) && work->lists.count(key(group, call.first));
        waiting[list] = pending;
        if (!pending)
            ready.push_back(list);
    }
    while (!ready.empty()) {
        uint32_t list = ready.front();
        ready.pop_front();
        ListRecord &record = work->lists[key(group, list)];
        record.cost = costOf(work, group, record);
        record.vertices = record.ownVertices;
        for (const auto &[callee, count] : record.calls) {
            auto found = work->lists.find(key(group, callee));
            if (found != work->lists.end())
                record.vertices = add(record.vertices, times(count, found->second.vertices));
        }
        record.makesImages = !record.images.empty();
        for (const auto &call : record.calls) {
            auto callee = work->lists.find(key(group, call.first));
            record.makesImages |= callee != work->lists.end() && callee->second.makesImages;
        }
        waiting.erase(list);
        auto found = work->callers.find(key(group, list));
        if (found == work->callers.end())
            continue;
        for (uint32_t caller : found->second) {
            auto wait = waiting.find(caller);
            if (wait == waiting.end() || !calls(work->lists[key(group, caller)], list))
                continue;
            if (--wait->second == 0)
                ready.push_back(caller);
        }
    }
    // What still waits calls itself, at some depth.
    for (const auto &[list, pending] : waiting) {
        work->lists[key(group, list)].cost = unbounded;
        work->lists[key(group, list)].vertices = unbounded;
        work->lists[key(group, list)].makesImages = true;
    }
}

// The images a call of the lists makes: theirs and those of the lists they
// call, each list's once (an image made again replaces itself).
std::vector<DglListImage> imagesOfCall(const DglLists *work, uint32_t group,
                                       const std::vector<uint32_t> &called)
{
    std::vector<DglListImage> images;
    std::set<uint32_t> seen;
    std::vector<uint32_t> walk(called.begin(), called.end());
    while (!walk.empty()) {
        uint32_t list = walk.back();
        walk.pop_back();
        auto found = work->lists.find(key(group, list));
        if (found == work->lists.end() || !found->second.makesImages || !seen.insert(list).second)
            continue;
        const ListRecord &record = found->second;
        images.insert(images.end(), record.images.begin(), record.images.end());
        for (const auto &call : record.calls)
            walk.push_back(call.first);
    }
    return images;
}

// The lists a glCallList or glCallLists to run calls, with the base the
// context has.
std::vector<uint32_t> calledLists(DglInstance *instance, uint32_t opcode, const uint8_t *body,
                                  uint32_t length)
{
    if (opcode == 1)
        return {word(body)};
    uint32_t n, type;
    if (!callListsNames(body, length, &n, &type))
        return {};
    uint32_t base = uint32_t(dGLQueryInteger(instance, GL_LIST_BASE));
    std::vector<uint32_t> lists(n);
    for (uint32_t i = 0; i < n; i++)
        lists[i] = base + nameAt(body + 8, type, i);
    return lists;
}

void refuse(DglInstance *instance, uint32_t opcode, uint64_t cost)
{
    DglWork *work = &dGLLane(instance).work;
    dGLRaiseError(instance, GL_OUT_OF_MEMORY);
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: Render command #%u of %llu work units past the %llu left to the "
                      "request refused for %s",
                      opcode, (unsigned long long)cost,
                      (unsigned long long)(dglRequestWork - std::min(work->spent, dglRequestWork)),
                      dGLClientName()));
}

// The work of the command when it runs; 0 for commands bounded by their
// own bytes.
uint64_t executedWork(DglInstance *instance, uint32_t opcode, const uint8_t *body, uint32_t length)
{
    const DglLists *work = instance->lists;
    if (opcode != 1 && opcode != 2) {
        int dimension = evalDimension(opcode);
        return dimension ? times(evalPoints(opcode, body), enabledOrder(instance, dimension)) : 0;
    }
    uint32_t handle, group;
    if (!currentGroup(instance, &handle, &group))
        return 0;
    if (opcode == 1)
        return callCost(work, group, word(body));
    uint32_t n, type;
    if (!callListsNames(body, length, &n, &type))
        return 0;
    uint32_t base = uint32_t(dGLQueryInteger(instance, GL_LIST_BASE));
    uint64_t cost = 0;
    for (uint32_t i = 0; i < n && cost < unbounded; i++)
        cost = add(cost, callCost(work, group, base + nameAt(body + 8, type, i)));
    return cost;
}

// The vertices the command hands the library when it runs: those of the
// lists it calls, along their nesting.
uint64_t executedVertices(DglInstance *instance, uint32_t opcode, const uint8_t *body,
                          uint32_t length)
{
    if (opcode != 1 && opcode != 2)
        return commandVertices(opcode, body, length, false);
    uint32_t handle, group;
    const DglLists *work = instance->lists;
    if (!work || !currentGroup(instance, &handle, &group))
        return 0;
    uint64_t vertices = 0;
    for (uint32_t list : calledLists(instance, opcode, body, length)) {
        auto found = work->lists.find(key(group, list));
        if (found != work->lists.end())
            vertices = add(vertices, found->second.vertices);
    }
    return vertices;
}

} // namespace

void dGLWorkBeginRequest(DglInstance *instance)
{
    DglWork *work = &dGLLane(instance).work;
    work->spent = 0;
    work->ordersKnown = false;
    work->vertexBytes = 0;
    work->prepaid = 0;
}

void dGLWorkChargePrimitive(DglInstance *instance, const uint8_t *commands, const uint8_t *end)
{
    if (!dGLOnThread() || dGLWorkCompilesOnly(instance))
        return;
    GlxCommandHeads heads = glxCommandHeads(commands, size_t(end - commands), false);
    GlxCommandHead head;
    uint64_t vertices = 0;
    while (glxNextCommandHead(&heads, &head)) {
        if (head.opcode == glEndOpcode) {
            DglWork &work = dGLLane(instance).work;
            if (vertices && vertices <= dGLQueuedVertexRoom(instance) &&
                dGLChargeQueuedVertices(instance, vertices, true))
                work.prepaid = vertices;
            return;
        }
        vertices += commandVertices(head.opcode, head.at + 4, head.size - 4, false);
    }
}

bool dGLWorkAdmit(DglInstance *instance, uint32_t opcode, const uint8_t *body, uint32_t length)
{
    std::unique_lock<std::recursive_mutex> shared(dglSharedLock);
    DglWork *work = &dGLLane(instance).work;
    if (!keepsMaps(opcode))
        work->ordersKnown = false;
    bool execute = true;
    if (instance->lists && !instance->lists->drafts.empty()) {
        uint32_t handle, group;
        if (currentGroup(instance, &handle, &group)) {
            auto draft = instance->lists->drafts.find(handle);
            if (draft != instance->lists->drafts.end()) {
                // The list keeps a copy of the command (a node about its size).
                uint64_t content = add(draft->second.content, uint64_t(length) + 16);
                if (!dGLChargeListContent(instance, draft->second.list, content))
                    return false;
                draft->second.content = content;
                note(instance, draft->second, opcode, body, length);
                execute = draft->second.mode == GL_COMPILE_AND_EXECUTE;
            }
        }
    }
    if (!execute)
        return true;
    // The vertices are charged without the shared lock, which a finish
    // they may need must not hold.
    if (opcode == glEndOpcode)
        work->prepaid = 0;
    if (opcode != 1 && opcode != 2 && !evalDimension(opcode)) {
        uint64_t vertices = commandVertices(opcode, body, length, false);
        uint64_t image = drawnImageBytes(opcode, body, length);
        uint64_t paid = std::min(vertices, work->prepaid);
        work->prepaid -= paid;
        vertices -= paid;
        shared.unlock();
        return (!vertices && !image) ||
               dGLChargeQueuedVertices(instance, vertices, dGLOnThread(), image);
    }
    uint64_t cost = executedWork(instance, opcode, body, length);
    if (cost > dglRequestWork - std::min(work->spent, dglRequestWork)) {
        refuse(instance, opcode, cost);
        return false;
    }
    uint64_t vertices = executedVertices(instance, opcode, body, length);
    shared.unlock();
    if (!dGLChargeQueuedVertices(instance, vertices, dGLOnThread()))
        return false;
    shared.lock();
    work->spent += cost;
    uint32_t handle, group;
    if ((opcode == 1 || opcode == 2) && instance->lists &&
        currentGroup(instance, &handle, &group)) {
        std::vector<DglListImage> images =
            imagesOfCall(instance->lists, group, calledLists(instance, opcode, body, length));
        if (!dGLChargeListImages(instance, images.data(), uint32_t(images.size())))
            return false;
    }
    return true;
}

void dGLWorkNewList(DglInstance *instance)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    uint32_t handle, group;
    if (!currentGroup(instance, &handle, &group))
        return;
    DglLists *work = listsOf(instance);
    uint32_t list = uint32_t(dGLQueryInteger(instance, GL_LIST_INDEX));
    // A glNewList the library refused compiles nothing new.
    if (!list || work->drafts.count(handle))
        return;
    Draft draft;
    draft.group = group;
    draft.list = list;
    draft.mode = uint32_t(dGLQueryInteger(instance, GL_LIST_MODE));
    work->drafts[handle] = std::move(draft);
    // What the list held before goes with the new one.
    dGLChargeListContent(instance, list, 0);
}

void dGLWorkEndList(DglInstance *instance)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    uint32_t handle, group;
    if (!currentGroup(instance, &handle, &group))
        return;
    DglLists *work = instance->lists;
    if (!work)
        return;
    auto found = work->drafts.find(handle);
    if (found == work->drafts.end() || dGLQueryInteger(instance, GL_LIST_INDEX) != 0)
        return;
    Draft draft = std::move(found->second);
    work->drafts.erase(found);
    ListRecord record;
    record.own = draft.own;
    record.ownVertices = draft.vertices;
    record.calls.assign(draft.calls.begin(), draft.calls.end());
    record.images = std::move(draft.images);
    for (const auto &call : record.calls)
        work->callers[key(draft.group, call.first)].insert(draft.list);
    work->lists[key(draft.group, draft.list)] = std::move(record);
    recost(work, draft.group, draft.list);
}

void dGLWorkDeleteLists(DglInstance *instance, uint32_t first, uint32_t range)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    uint32_t handle, group;
    DglLists *work = instance->lists;
    if (!range || !work || !currentGroup(instance, &handle, &group))
        return;
    // Callers keep the costs they had: a list made again under the name
    // counts them again.
    uint64_t last = std::min<uint64_t>(uint64_t(first) + range - 1, UINT32_MAX);
    work->lists.erase(work->lists.lower_bound(key(group, first)),
                      work->lists.upper_bound(key(group, uint32_t(last))));
}

void dGLWorkForgetContext(DglInstance *instance, uint32_t handle, uint32_t group)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    DglLists *work = instance->lists;
    if (!work)
        return;
    work->drafts.erase(handle);
    for (DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (each->handle != handle && each->group == group)
            return;
    work->lists.erase(work->lists.lower_bound(key(group, 0)),
                      work->lists.upper_bound(key(group, UINT32_MAX)));
    for (auto at = work->callers.begin(); at != work->callers.end();)
        at = at->first >> 32 == group ? work->callers.erase(at) : std::next(at);
}

void dGLFreeWork(DglInstance *instance)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    delete instance->lists;
    instance->lists = nullptr;
    dGLLane(instance).work = DglWork();
}

bool dGLWorkCompilesOnly(DglInstance *instance)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    uint32_t handle, group;
    DglLists *work = instance->lists;
    if (!work || work->drafts.empty() || !currentGroup(instance, &handle, &group))
        return false;
    auto draft = work->drafts.find(handle);
    return draft != work->drafts.end() && draft->second.mode == GL_COMPILE;
}

namespace {

// How a draw of the mode may be cut: pieces of whole primitives (unit
// vertices), a strip's pieces sharing overlap vertices with the one before;
// unit 0 for the modes whose every primitive reaches back to the first
// vertex (loops, fans, polygons) or that the library refuses.
struct DrawCut {
    uint64_t unit, overlap;
};

DrawCut drawCut(uint32_t mode)
{
    switch (mode) {
    case GL_POINTS: return {1, 0};
    case GL_LINES: return {2, 0};
    case GL_LINE_STRIP: return {1, 1};
    case GL_TRIANGLES: return {3, 0};
    // Even pieces: each starts on an even vertex, so its triangles keep
    // their facing.
    case GL_TRIANGLE_STRIP: return {2, 2};
    case GL_QUADS: return {4, 0};
    case GL_QUAD_STRIP: return {2, 2};
    default: return {0, 0};
    }
}

} // namespace

bool dGLWorkDraw(DglInstance *instance, uint32_t mode, int32_t count,
                 const std::function<void(int32_t first, int32_t count)> &draw)
{
    // A count below one draws nothing (the library's error for a negative).
    if (count <= 0 || dGLWorkCompilesOnly(instance)) {
        draw(0, count);
        return true;
    }
    bool onThread = dGLOnThread();
    DrawCut cut = drawCut(mode);
    uint64_t piece = 0;
    if (onThread && cut.unit && !dGLLane(instance).inBeginEnd) {
        piece = dGLQueuedVertexRoom(instance);
        piece -= piece % cut.unit;
    }
    if (uint64_t(count) <= piece || piece <= cut.overlap) {
        if (!dGLChargeQueuedVertices(instance, count, onThread))
            return false;
        draw(0, count);
        return true;
    }
    // More than the library may hold undrawn, on the client's own GL
    // thread: drawn a piece at a time, each charged (and so finished before
    // when the last would pass the room).
    for (uint64_t first = 0;; first += piece - cut.overlap) {
        uint64_t n = std::min(piece, uint64_t(count) - first);
        if (!dGLChargeQueuedVertices(instance, n, true))
            return false;
        draw(int32_t(first), int32_t(n));
        if (first + n >= uint64_t(count))
            return true;
    }
}

uint64_t dGLListCallCost(DglInstance *instance, uint32_t list)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    uint32_t handle, group;
    if (!currentGroup(instance, &handle, &group))
        return 0;
    return callCost(instance->lists, group, list);
}
