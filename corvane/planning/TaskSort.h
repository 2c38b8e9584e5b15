#pragma once
// Sorting of task lists by a byte key written once per task. The keys are copied into one
// block and compared eight bytes at a time from a small array, so that a sort of a large list
// reads the tasks once instead of at every comparison.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/planning/TaskData.h"

bool TaskTieLess(const CTaskDataPtr& a, const CTaskDataPtr& b);

namespace planning {

// Appends the bytes of a number so that byte order equals numeric order.
inline void AppendKeyNumber(std::string& key, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>((value >> shift) & 0xff);
}
inline void AppendKeyNumber(std::string& key, std::int32_t value) {
    const std::uint32_t biased = static_cast<std::uint32_t>(value) ^ 0x80000000u;
    for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((biased >> shift) & 0xff);
}
inline void AppendKeyKind(std::string& key, std::int32_t kind) { AppendKeyNumber(key, kind); }

// The positions of the non-null tasks of list ordered by the bytes write_key(task, out)
// appends (compared as unsigned bytes, a shorter key before its extensions), then, when
// tie_by_task is set, by TaskTieLess, then by position.
template <class WriteKey>
std::vector<std::uint32_t> OrderByKey(const TaskDataList& list, WriteKey write_key, bool tie_by_task) {
    struct Entry {
        std::uint64_t chunk;   // eight key bytes from the current depth, big-endian, zero padded
        std::uint32_t filled;  // how many of the eight are key bytes
        std::uint32_t pos;
    };
    std::string block;
    block.reserve(list.size() * 64);
    std::vector<std::uint32_t> begin(list.size() + 1, 0);
    std::vector<Entry> entries;
    entries.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]) write_key(*list[i], block);
        begin[i + 1] = static_cast<std::uint32_t>(block.size());
        if (list[i]) entries.push_back(Entry{0, 0, static_cast<std::uint32_t>(i)});
    }
    auto load = [&](Entry& e, std::size_t depth) {
        const std::size_t from = begin[e.pos] + depth, end = begin[e.pos + 1];
        const std::size_t n = from < end ? std::min<std::size_t>(8, end - from) : 0;
        std::uint64_t chunk = 0;
        for (std::size_t k = 0; k < 8; ++k)
            chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(block[from + k]) : 0u);
        e.chunk = chunk;
        e.filled = static_cast<std::uint32_t>(n);
    };
    auto chunk_less = [](const Entry& a, const Entry& b) {
        return a.chunk != b.chunk ? a.chunk < b.chunk : a.filled < b.filled;
    };
    auto tie_less = [&](const Entry& a, const Entry& b) {
        if (tie_by_task) {
            if (TaskTieLess(list[a.pos], list[b.pos])) return true;
            if (TaskTieLess(list[b.pos], list[a.pos])) return false;
        }
        return a.pos < b.pos;
    };
    // Ranges of entries equal in all key bytes before depth, sorted one depth at a time.
    struct Range {
        std::size_t from, to, depth;
    };
    std::vector<Range> open{{0, entries.size(), 0}};
    while (!open.empty()) {
        const Range r = open.back();
        open.pop_back();
        bool sorted = true;
        for (std::size_t k = r.from; k < r.to; ++k) {
            load(entries[k], r.depth);
            if (k > r.from && chunk_less(entries[k], entries[k - 1])) sorted = false;
        }
        if (!sorted)
            std::sort(entries.begin() + static_cast<std::ptrdiff_t>(r.from),
                      entries.begin() + static_cast<std::ptrdiff_t>(r.to), chunk_less);
        for (std::size_t a = r.from; a < r.to;) {
            std::size_t b = a + 1;
            while (b < r.to && entries[b].chunk == entries[a].chunk && entries[b].filled == entries[a].filled) ++b;
            if (b - a > 1) {
                if (entries[a].filled == 8)
                    open.push_back(Range{a, b, r.depth + 8});
                else
                    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(a),
                              entries.begin() + static_cast<std::ptrdiff_t>(b), tie_less);
            }
            a = b;
        }
    }
    std::vector<std::uint32_t> order;
    order.reserve(entries.size());
    for (const Entry& e : entries) order.push_back(e.pos);
    return order;
}

// Sorts list: null tasks first (in list order), then by key, then by TaskTieLess, then by
// position (see OrderByKey). The result is the same whatever the order of the input.
template <class WriteKey>
void SortTasksByKey(TaskDataList& list, WriteKey write_key) {
    const std::vector<std::uint32_t> order = OrderByKey(list, write_key, true);
    TaskDataList sorted;
    sorted.reserve(list.size());
    for (const CTaskDataPtr& t : list)
        if (!t) sorted.push_back(t);
    for (std::uint32_t pos : order) sorted.push_back(std::move(list[pos]));
    list.swap(sorted);
}

// The non-null tasks of list ordered by key, keeping of tasks with equal keys only the first
// in list order.
template <class WriteKey>
TaskDataList UniqueByKey(const TaskDataList& list, WriteKey write_key) {
    const std::vector<std::uint32_t> order = OrderByKey(list, write_key, false);
    TaskDataList out;
    out.reserve(order.size());
    std::string last, key;
    for (std::size_t k = 0; k < order.size(); ++k) {
        key.clear();
        write_key(*list[order[k]], key);
        if (k > 0 && key == last) continue;
        out.push_back(list[order[k]]);
        last.swap(key);
    }
    return out;
}

// Appends the kind, then the unique path.
inline void KindPathKey(const CTaskData& t, std::string& key) {
    AppendKeyKind(key, t.EnumTaskType);
    key += t.unique_full_path;
}
inline void PathKey(const CTaskData& t, std::string& key) { key += t.unique_full_path; }

}  // namespace planning
