// Building, serialising and parsing the TLV items of one receipt position, and
// the tag lookup that every string item and every text() goes through.
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "core/tlv/tag_info.hpp"
#include "core/tlv/tlv.hpp"

namespace {

using namespace quenor::tlv;

// Fill-up warnings would otherwise go into a log file in the working folder.
const bool quietLog = (setenv("QUENOR_LOG_PATH", "/dev/null", 1), true);

std::unique_ptr<Stlv> position()
{
    auto agent = std::make_unique<Stlv>(1223);
    agent->add(std::make_unique<StringTLV>(1005, "г. Москва, ул. Тверская, д. 1"));
    agent->add(std::make_unique<StringTLV>(1073, "+79001234567"));
    auto item = std::make_unique<Stlv>(1059);
    item->add(std::make_unique<StringTLV>(1030, "Хлеб пшеничный формовой 500 г"));
    item->add(std::make_unique<VlnTlv>(1079, 4550));
    item->add(std::make_unique<FvlnTLV>(1023, 1.5, 3));
    item->add(std::make_unique<VlnTlv>(1043, 6825));
    item->add(std::make_unique<Uint8TLV>(1199, 2));
    item->add(std::make_unique<Uint8TLV>(1214, 4));
    item->add(std::make_unique<Uint8TLV>(1212, 1));
    item->add(std::make_unique<StringTLV>(1226, "7707083893"));
    item->add(std::move(agent));
    return item;
}

void BM_BuildAndSerializePosition(benchmark::State& state)
{
    for (auto _ : state) {
        const auto item = position();
        benchmark::DoNotOptimize(serialize(*item));
    }
}
BENCHMARK(BM_BuildAndSerializePosition);

void BM_ParsePosition(benchmark::State& state)
{
    const Bytes wire = serialize(*position());
    for (auto _ : state)
        benchmark::DoNotOptimize(parse(wire.data(), wire.size(), 0, getTagInfo));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParsePosition);

void BM_PositionText(benchmark::State& state)
{
    const auto item = position();
    for (auto _ : state)
        benchmark::DoNotOptimize(item->text());
}
BENCHMARK(BM_PositionText);

// The last rows of the table are the slowest to find.
void BM_GetTagInfo(benchmark::State& state)
{
    const auto tag = static_cast<uint16_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(&getTagInfo(tag));
}
BENCHMARK(BM_GetTagInfo)->Arg(1)->Arg(1030)->Arg(2115);

} // namespace
