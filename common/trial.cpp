/*
 * Chooses flight shapes from measured rates. trialShapes and recheckShapes list the shapes a trial
 * tries; the caller records each shape's hashes and time as widthMeasure entries, and trialPick or
 * recheckPick then chooses among them. Both pickers read rates through measuredRate, which takes
 * the first measure of a shape that has both hashes and time.
 */
#include "common/trial.h"

#include <algorithm>

namespace qel {

using twfast::FlightOrder;
using twfast::FlightShape;
using twfast::FlightShapes;

std::vector<FlightShape> trialShapes(std::size_t widest) {
    std::vector<FlightShape> out;
    for (const FlightShape& s : FlightShapes)
        if (s.Width <= widest) out.push_back(s);
    return out;
}

std::vector<FlightShape> recheckShapes(FlightShape chosen, std::size_t limit) {
    std::vector<FlightShape> same, out = {chosen};
    for (const FlightShape& s : FlightShapes)
        if (s.Order == chosen.Order) same.push_back(s);
    // Position of chosen among the shapes of its order, in FlightShapes' order; its neighbours are
    // the entries just before and after it.
    const auto k = static_cast<std::size_t>(std::find(same.begin(), same.end(), chosen) - same.begin());
    if (k > 0 && same[k - 1].Width <= limit) out.push_back(same[k - 1]);
    if (k + 1 < same.size() && same[k + 1].Width <= limit) out.push_back(same[k + 1]);
    const FlightShape other{chosen.Width,
                            chosen.Order == FlightOrder::Together ? FlightOrder::Staggered : FlightOrder::Together};
    // The other order is added only when FlightShapes lists this width in it; limit is not applied
    // to it.
    if (std::find(FlightShapes.begin(), FlightShapes.end(), other) != FlightShapes.end()) out.push_back(other);
    return out;
}

double measuredRate(std::span<const widthMeasure> measures, FlightShape shape) {
    for (const widthMeasure& m : measures)
        if (m.Shape == shape && m.Hashes != 0 && m.Nanos != 0)
            return static_cast<double>(m.Hashes) * 1e9 / static_cast<double>(m.Nanos);
    return 0;
}

FlightShape trialPick(std::size_t limit, std::span<const widthMeasure> measures) {
    FlightShape best;
    for (const widthMeasure& m : measures)
        if (m.Shape.Width <= limit && measuredRate(measures, m.Shape) > measuredRate(measures, best)) best = m.Shape;
    return best;
}

FlightShape recheckPick(FlightShape chosen, std::size_t limit, std::span<const widthMeasure> measures) {
    const double held = measuredRate(measures, chosen);
    FlightShape best = chosen;
    double bestRate = 0;
    for (const widthMeasure& m : measures) {
        const double rate = measuredRate(measures, m.Shape);
        if (m.Shape != chosen && m.Shape.Width <= limit && rate > bestRate) {
            best = m.Shape;
            bestRate = rate;
        }
    }
    // bestRate starts at 0, so shapes without a measure never win. With a held rate of 100 and
    // recheckMargin 1.03, a neighbour at 103 is taken and one at 102.9 is not.
    return held > 0 && bestRate >= held * recheckMargin ? best : chosen;
}

std::string flightText(std::size_t width) {
    return width == 1 ? std::string("1 hash in flight") : std::to_string(width) + " hashes in flight";
}

}  // namespace qel
