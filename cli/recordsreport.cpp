/*
 * Condenses provision runs into yields, capability figures and failure counts, and draws them as
 * one HTML page with inline SVG charts. Runs are added one by one in any order, and finish() then
 * works out what needs the whole set: first and final results, means, deviations and sort orders.
 * The chart functions rely on that work, since they expect days in date order, sorted readings and
 * the most frequent failure first. Text taken from runs goes through esc() before it enters the
 * markup.
 */
#include "cli/recordsreport.h"

#include "cli/session.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace records {

// Each check that returns early decides what a run counts towards. Other commands count for
// nothing and refused runs only for their own total, while a provision without a unit still adds
// to the dates, failures and readings but not to any yield.
void ReportFigures::add(const Run &run)
{
    if (run.command != QLatin1String("provision"))
        return;
    if (run.exit == cli::BadUsage) {
        ++m_r.refused;
        return;
    }
    ++m_r.provisions;
    // An unset date is invalid, so the first run sets both ends of the period; later runs can only
    // widen it.
    if (!m_r.first.isValid() || run.time < m_r.first)
        m_r.first = run.time;
    if (!m_r.last.isValid() || run.time > m_r.last)
        m_r.last = run.time;
    if (run.exit != 0)
        ++m_steps[run.failedStep];
    // Readings are pooled by exactly equal limits, and runs with no known limits share one group,
    // since two empty optionals compare equal. A run without readings creates no group, so each
    // group holds at least one value.
    if (!run.readings.isEmpty()) {
        const std::optional<SpecLimits> limits = readingLimits(run);
        auto group = std::find_if(m_r.capability.begin(), m_r.capability.end(),
                                  [&](const ReportCapability &c) { return c.limits == limits; });
        if (group == m_r.capability.end()) {
            m_r.capability.append(ReportCapability());
            m_r.capability.last().limits = limits;
            group = m_r.capability.end() - 1;
        }
        group->values += run.readings;
    }
    if (run.unit.isEmpty()) {
        ++m_r.unlabelled;
        return;
    }
    // Station, step and reason repeat across many runs, so each distinct set is stored once and a
    // mark keeps only its index.
    const Where where{stationOf(run), run.failedStep, run.record.value(QLatin1String("reason")).toString()};
    auto found = m_whereIndex.constFind(where);
    if (found == m_whereIndex.constEnd()) {
        // The index is the list's size before the append, so the first set gets 0 and lands at
        // position 0. Swapping these two lines would make each new index point one past its entry.
        found = m_whereIndex.insert(where, int(m_where.size()));
        m_where.append(where);
    }
    const Mark mark{run.time, run.id, *found, run.exit == 0};
    const auto station = [&](const Mark &m) { return m_where.at(m.where).station; };
    Unit &u = m_units[run.unit];
    // The increment both counts the run and detects the unit's first one, whose mark is taken
    // without comparing it to an unset mark. It has to stay on the left of the ||, where it runs
    // each time.
    if (u.provisions++ == 0 || u.latest.before(mark))
        u.latest = mark;
    // Keeps the earliest mark per station, not just per unit, so a station's yield rests on its
    // own first try. Replacing it when an earlier run turns up later is what makes the order of
    // adding irrelevant.
    const auto at = std::find_if(u.firstAt.begin(), u.firstAt.end(),
                                 [&](const Mark &m) { return station(m) == where.station; });
    if (at == u.firstAt.end())
        u.firstAt.append(mark);
    else if (mark.before(*at))
        *at = mark;
}

// Works on a copy of the running totals and changes no member, so more runs can be added
// afterwards and the report made again.
Report ReportFigures::finish() const
{
    Report r = m_r;
    r.units = int(m_units.size());
    // The map sorts by day, then station, and its values become the day list in that order;
    // yieldChart depends on entries of one day being adjacent.
    QMap<QPair<QDate, QString>, StationDay> days;
    for (auto it = m_units.constBegin(); it != m_units.constEnd(); ++it) {
        const Unit &u = it.value();
        // There is always a first entry, because add() creates a unit and gives it a mark in the
        // same call.
        const Mark *first = &u.firstAt.first();
        // A unit counts once at each station it visited but once in the overall yield, by its
        // earliest mark. One that fails at A and later passes at B gives A 0 of 1, B 1 of 1, no
        // overall first pass and one final pass. Station counts can therefore add up to more than
        // the number of units.
        for (const Mark &m : u.firstAt) {
            if (m.before(*first))
                first = &m;
            const QString &station = m_where.at(m.where).station;
            // Days are cut at midnight UTC, so runs from hosts in different time zones fall into
            // the same calendar.
            const QDate day = m.time.toUTC().date();
            StationDay &d = days[{day, station}];
            d.day = day;
            d.station = station;
            ++d.units;
            d.firstPassed += m.passed;
            StationDay &s = r.byStation[station];
            s.station = station;
            ++s.units;
            s.firstPassed += m.passed;
        }
        r.firstPassed += first->passed;
        if (u.latest.passed) {
            ++r.finalPassed;
            continue;
        }
        // Station, step and reason describe the latest failure, while the provision count covers
        // all the unit's labelled, unrefused attempts.
        const Where &w = m_where.at(u.latest.where);
        r.stillFailing.append({it.key(), w.station, u.latest.time, w.step, w.reason, u.provisions});
    }
    std::sort(r.stillFailing.begin(), r.stillFailing.end(),
              [](const StillFailing &a, const StillFailing &b) { return a.unit < b.unit; });
    r.days = days.values();
    for (ReportCapability &c : r.capability) {
        c.n = int(c.values.size());
        double sum = 0;
        for (double v : c.values)
            sum += v;
        c.mean = c.n ? sum / c.n : 0;
        double ss = 0;
        for (double v : c.values)
            ss += (v - c.mean) * (v - c.mean);
        // The sample deviation, dividing by n - 1; a single reading gets 0 and no capability
        // figures.
        c.sd = c.n > 1 ? std::sqrt(ss / (c.n - 1)) : 0;
        // Equal readings have a deviation of 0 and would divide by zero, so Cp and Cpk stay unset
        // and the page shows "-". For readings 99, 100 and 101 with limits 98 to 106, the mean is
        // 100 and sd 1: Cp is 8 / 6 = 1.33, and Cpk is min(6, 2) / 3 = 0.67 because the mean sits
        // near the low limit.
        if (c.limits && c.n > 1 && c.sd > 0) {
            c.cp = (c.limits->high - c.limits->low) / (6 * c.sd);
            c.cpk = std::min(c.limits->high - c.mean, c.mean - c.limits->low) / (3 * c.sd);
        }
        // histogram() takes the first and last values as the lowest and highest, so this sort is
        // required and not cosmetic.
        std::sort(c.values.begin(), c.values.end());
    }
    // Groups run by low limit, then high limit, with the one lacking limits at the end. That test
    // comes first because the comparison below reads both limits.
    std::sort(r.capability.begin(), r.capability.end(),
              [](const ReportCapability &a, const ReportCapability &b) {
                  if (!a.limits || !b.limits)
                      return bool(a.limits) && !b.limits;
                  return a.limits->low < b.limits->low ||
                         (a.limits->low == b.limits->low && a.limits->high < b.limits->high);
              });
    for (auto it = m_steps.constBegin(); it != m_steps.constEnd(); ++it)
        r.failuresByStep.append({it.key(), it.value()});
    // Most frequent first, which pareto() needs for its scale; steps with equal counts keep the
    // order they were appended in.
    std::stable_sort(
        r.failuresByStep.begin(), r.failuresByStep.end(),
        [](const QPair<QString, int> &a, const QPair<QString, int> &b) { return a.second > b.second; });
    return r;
}

// The same figures for a list already in memory; the order of the list does not matter.
Report reportOf(const QList<Run> &runs)
{
    ReportFigures f;
    for (const Run &r : runs)
        f.add(r);
    return f.finish();
}

namespace {

// markupSafe deals with characters that HTML cannot hold, then the markup characters are escaped.
// The apostrophe is added by hand because toHtmlEscaped leaves it alone.
QString esc(const QString &text)
{
    return markupSafe(text).toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;"));
}

QString num(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

// A whole of 0 gives "-" instead of a division by zero; 3 of 8 gives "37.5 %".
QString percent(int part, int whole)
{
    return whole ? num(100.0 * part / whole, 1) + QStringLiteral(" %") : QStringLiteral("-");
}

QString optional(const std::optional<double> &v)
{
    return v ? num(*v, 2) : QStringLiteral("-");
}

// Indexed by station number modulo 8, so a ninth station shares the first one's colour. The bars
// and the legend must use the same index.
const char *const Palette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd",
                               "#8c564b", "#e377c2", "#17becf", "#bcbd22"};

// One group of bars per day, with a fixed slot for each station inside it. A station with no units
// that day has no bar, and its slot stays empty so that the others keep their places.
QString yieldChart(const Report &r)
{
    if (r.days.isEmpty())
        return QStringLiteral("<p>No labelled provision.</p>\n");
    // Comparing with the last day alone is enough to drop repeats, as the list arrives sorted by
    // day.
    QList<QDate> days;
    for (const StationDay &d : r.days) {
        if (days.isEmpty() || days.last() != d.day)
            days << d.day;
    }
    const QStringList stations = r.byStation.keys();
    const int barW = 14, gap = 18, left = 50, top = 20, height = 200;
    // Two stations give groups of 2 * 14 + 18 = 46 pixels.
    const int groupW = int(stations.size()) * barW + gap;
    const int width = left + int(days.size()) * groupW + 20;
    QString s =
        QStringLiteral("<svg class=\"chart yield\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" "
                       "height=\"%2\" role=\"img\" aria-label=\"first-pass yield per day and station\">\n")
            .arg(width)
            .arg(top + height + 40);
    for (int p = 0; p <= 100; p += 25) {
        // SVG's y grows downwards, so heights are taken off the baseline at 220: the 25 % line
        // lies at 220 - 50 = 170.
        const int y = top + height - height * p / 100;
        s += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" stroke=\"#ddd\"/>"
                            "<text x=\"%4\" y=\"%5\" font-size=\"10\" text-anchor=\"end\">%6 %</text>\n")
                 .arg(left)
                 .arg(width - 10)
                 .arg(y)
                 .arg(left - 4)
                 .arg(y + 3)
                 .arg(p);
    }
    for (const StationDay &d : r.days) {
        const int di = int(days.indexOf(d.day));
        // finish() fills the days and the per-station totals together, so each day's station is
        // found among these keys.
        const int si = int(stations.indexOf(d.station));
        const double y = d.units ? double(d.firstPassed) / d.units : 0;
        const int h = int(std::lround(height * y));
        // With two stations, the second station on the second day starts at 50 + 46 + 9 + 14 =
        // 119; half the gap goes on each side of a group.
        const int x = left + di * groupW + gap / 2 + si * barW;
        // One substitution: a label may hold "%1".
        s += QStringLiteral("<rect class=\"fpy\" data-day=\"%1\" data-station=\"%2\" data-units=\"%3\" "
                            "data-passed=\"%4\" x=\"%5\" y=\"%6\" width=\"%7\" height=\"%8\" fill=\"%9\">"
                            "<title>%2, %1: first-pass yield %10 (%4 of %3 units)</title></rect>\n")
                 .arg(d.day.toString(Qt::ISODate), esc(d.station), QString::number(d.units),
                      QString::number(d.firstPassed), QString::number(x), QString::number(top + height - h),
                      QString::number(barW - 2), QString::number(h), QLatin1String(Palette[si % 8]),
                      percent(d.firstPassed, d.units));
    }
    for (int di = 0; di < days.size(); ++di)
        s += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"10\" text-anchor=\"middle\">%3</text>\n")
                 .arg(left + di * groupW + groupW / 2)
                 .arg(top + height + 14)
                 .arg(days.at(di).toString(QStringLiteral("MM-dd")));
    s += QStringLiteral("</svg>\n<p class=\"legend\">");
    for (int si = 0; si < stations.size(); ++si)
        s += QStringLiteral("<span style=\"color:%1\">&#9632;</span> %2 &nbsp; ")
                 .arg(QLatin1String(Palette[si % 8]), esc(stations.at(si)));
    return s + QStringLiteral("</p>\n");
}

// Needs at least one value, sorted in ascending order, and the count in c.n; finish() provides all
// three.
QString histogram(const ReportCapability &c)
{
    const int width = 560, height = 180, left = 40, top = 20;
    double lo = c.values.first(), hi = c.values.last();
    // The range is stretched to take in the limits, so their lines stay inside the chart even when
    // the readings all lie well within or well beyond them.
    if (c.limits) {
        lo = std::min(lo, c.limits->low);
        hi = std::max(hi, c.limits->high);
    }
    // If all values and limits coincide, a span of 1 stands in, so the margins below still open up
    // a range to divide by.
    const double span = hi > lo ? hi - lo : 1.0;
    lo -= span * 0.05;
    hi += span * 0.05;
    // About the square root of the count, held between 5 and 40: 9 readings give 5 bins, 100 give
    // 10 and 10000 give 40.
    const int bins = std::clamp(int(std::sqrt(double(c.n))), 5, 40);
    QList<int> counts(bins, 0);
    for (double v : c.values) {
        // Readings far apart (1e308 and -1e308) make the span infinite: no bin is lost to it.
        const double at = (v - lo) / (hi - lo) * bins;
        // Readings 99, 100 and 101 with limits 98 to 106 are drawn over 97.6 to 106.4 in 5 bins.
        // They land at 0.80, 1.36 and 1.93, so the first bin counts one and the second two. The
        // clamp keeps the index inside the list.
        ++counts[std::isfinite(at) ? int(std::clamp(at, 0.0, double(bins - 1))) : 0];
    }
    const int most = *std::max_element(counts.begin(), counts.end());
    const auto xOf = [&](double v) { return left + (v - lo) / (hi - lo) * width; };
    QString s =
        QStringLiteral("<svg class=\"chart histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" "
                       "height=\"%2\" data-n=\"%3\" data-mean=\"%4\" data-sd=\"%5\" data-cp=\"%6\" "
                       "data-cpk=\"%7\"%8 role=\"img\" aria-label=\"histogram of readings\">\n")
            .arg(left + width + 20)
            .arg(top + height + 30)
            .arg(c.n)
            .arg(num(c.mean, 4), num(c.sd, 4), optional(c.cp), optional(c.cpk),
                 c.limits ? QStringLiteral(" data-low=\"%1\" data-high=\"%2\"")
                                .arg(num(c.limits->low, 4), num(c.limits->high, 4))
                          : QString());
    for (int i = 0; i < bins; ++i) {
        const double x0 = xOf(lo + (hi - lo) * i / bins);
        // The fullest bin takes the whole height and the rest are scaled to it, so bar heights
        // cannot be compared between two histograms; the data-count attribute holds the real
        // number.
        const double h = most ? double(height) * counts.at(i) / most : 0;
        s += QStringLiteral(
                 "<rect class=\"bin\" data-count=\"%1\" x=\"%2\" y=\"%3\" width=\"%4\" height=\"%5\" "
                 "fill=\"#4e79a7\"><title>%6 to %7 mV: %1</title></rect>\n")
                 .arg(counts.at(i))
                 .arg(num(x0, 1), num(top + height - h, 1), num(double(width) / bins - 1, 1), num(h, 1),
                      num(lo + (hi - lo) * i / bins, 3), num(lo + (hi - lo) * (i + 1) / bins, 3));
    }
    if (c.limits) {
        for (const auto &[name, v] : {std::pair{"LSL", c.limits->low}, std::pair{"USL", c.limits->high}})
            s += QStringLiteral(
                     "<line class=\"limit\" data-mv=\"%1\" x1=\"%2\" x2=\"%2\" y1=\"%3\" y2=\"%4\" "
                     "stroke=\"#d62728\" stroke-width=\"2\"/><text x=\"%2\" y=\"%5\" font-size=\"10\" "
                     "text-anchor=\"middle\" fill=\"#d62728\">%6 %1</text>\n")
                     .arg(num(v, 4), num(xOf(v), 1))
                     .arg(top)
                     .arg(top + height)
                     .arg(top - 6)
                     .arg(QLatin1String(name));
    }
    s += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" stroke=\"#333\"/>"
                        "<text x=\"%1\" y=\"%4\" font-size=\"10\">%5 mV</text>"
                        "<text x=\"%2\" y=\"%4\" font-size=\"10\" text-anchor=\"end\">%6 mV</text>\n</svg>\n")
             .arg(left)
             .arg(left + width)
             .arg(top + height)
             .arg(top + height + 14)
             .arg(num(lo, 3), num(hi, 3));
    return s;
}

// Bars and line use different scales: the bars are measured against the commonest step, the line
// against the total of all failures.
QString pareto(const Report &r)
{
    if (r.failuresByStep.isEmpty())
        return QStringLiteral("<p>No failed provision.</p>\n");
    int total = 0;
    for (const auto &f : r.failuresByStep)
        total += f.second;
    const int barW = 60, left = 40, top = 20, height = 180;
    const int width = left + int(r.failuresByStep.size()) * barW + 40;
    // The largest count, thanks to the sort in finish(). It is at least 1, since a step is listed
    // only after a failure, so the divisions below are sound.
    const int most = r.failuresByStep.first().second;
    QString s =
        QStringLiteral("<svg class=\"chart pareto\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" "
                       "height=\"%2\" role=\"img\" aria-label=\"failures by step\">\n")
            .arg(width)
            .arg(top + height + 30);
    QString points;
    int cumulative = 0;
    for (int i = 0; i < r.failuresByStep.size(); ++i) {
        const auto &[step, n] = r.failuresByStep.at(i);
        cumulative += n;
        const double h = double(height) * n / most;
        const int x = left + i * barW;
        s +=
            QStringLiteral("<rect class=\"step\" data-step=\"%1\" data-count=\"%2\" x=\"%3\" y=\"%4\" "
                           "width=\"%5\" height=\"%6\" fill=\"#e15759\"><title>%1: %2 failures</title></rect>"
                           "<text x=\"%7\" y=\"%8\" font-size=\"10\" text-anchor=\"middle\">%1</text>\n")
                .arg(esc(step), QString::number(n), QString::number(x + 5), num(top + height - h, 1),
                     QString::number(barW - 10), num(h, 1), QString::number(x + barW / 2),
                     QString::number(top + height + 14));
        // Counts of 6, 3 and 1 give bars 180, 90 and 30 high, while the line passes through y =
        // 92, 38 and 20, reaching the top of the chart at the last step.
        points += QStringLiteral("%1,%2 ")
                      .arg(x + barW / 2)
                      .arg(num(top + height - double(height) * cumulative / total, 1));
    }
    s += QStringLiteral("<polyline class=\"cumulative\" points=\"%1\" fill=\"none\" stroke=\"#333\" "
                        "stroke-width=\"2\"/>\n</svg>\n")
             .arg(points.trimmed());
    return s;
}

} // namespace

// Expects a report that finish() has completed, as the charts take its order as given. Styles and
// charts are embedded, so the page needs no other file.
QByteArray reportHtml(const Report &r)
{
    QString h =
        QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>Provision report</title>\n<style>\n"
                       "body{font-family:sans-serif;margin:2em;color:#222}table{border-collapse:collapse}"
                       "td,th{border:1px solid #bbb;padding:2px 8px;text-align:left}td.n{text-align:right}"
                       "h2{margin-top:1.5em}\n</style>\n</head>\n<body>\n<h1>Provision report</h1>\n");
    // With no counted provision both dates are invalid and appear as "-".
    h += QStringLiteral("<p>Runs from %1 to %2 (UTC).</p>\n")
             .arg(r.first.isValid() ? r.first.toString(Qt::ISODate) : QStringLiteral("-"),
                  r.last.isValid() ? r.last.toString(Qt::ISODate) : QStringLiteral("-"));
    h += QStringLiteral(
             "<table id=\"totals\">\n"
             "<tr><th>provision runs</th><td class=\"n\" id=\"provisions\">%1</td></tr>\n"
             "<tr><th>units</th><td class=\"n\" id=\"units\">%2</td></tr>\n"
             "<tr><th>first-pass yield</th><td class=\"n\" id=\"first-pass-yield\">%3</td></tr>\n"
             "<tr><th>final yield</th><td class=\"n\" id=\"final-yield\">%4</td></tr>\n"
             "<tr><th>provisions without a unit</th><td class=\"n\" id=\"unlabelled\">%5</td></tr>\n"
             "<tr><th>refused provisions (left out)</th><td class=\"n\" id=\"refused\">%6</td></tr>\n"
             "</table>\n")
             .arg(r.provisions)
             .arg(r.units)
             .arg(percent(r.firstPassed, r.units), percent(r.finalPassed, r.units))
             .arg(r.unlabelled)
             .arg(r.refused);
    h += QStringLiteral("<h2>First-pass yield per day and station</h2>\n") + yieldChart(r);
    h += QStringLiteral("<table id=\"stations\"><tr><th>station</th><th>units</th><th>first pass</th>"
                        "<th>first-pass yield</th></tr>\n");
    // Stations appear in key order, the same order the chart's legend uses.
    for (const StationDay &s : r.byStation)
        h += QStringLiteral(
                 "<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td>"
                 "</tr>\n")
                 .arg(esc(s.station), QString::number(s.units), QString::number(s.firstPassed),
                      percent(s.firstPassed, s.units));
    h += QStringLiteral("</table>\n<h2>Readings</h2>\n");
    if (r.capability.isEmpty())
        h += QStringLiteral("<p>No readings.</p>\n");
    // One heading, summary line and histogram per set of limits, because Cp and Cpk would mean
    // nothing over readings judged against different limits.
    for (const ReportCapability &c : r.capability) {
        h += c.limits ? QStringLiteral("<h3>Limits %1 to %2 mV</h3>\n")
                            .arg(num(c.limits->low, 3), num(c.limits->high, 3))
                      : QStringLiteral("<h3>Limits not recorded</h3>\n");
        h += QStringLiteral("<p>n %1, mean %2 mV, sd %3 mV, Cp %4, Cpk %5 (from the sample sd of every "
                            "reading: Pp and Ppk in AIAG's terms)</p>\n")
                 .arg(c.n)
                 .arg(num(c.mean, 4), num(c.sd, 4), optional(c.cp), optional(c.cpk));
        h += histogram(c);
    }
    h += QStringLiteral("<h2>Failures by step</h2>\n") + pareto(r);
    h += QStringLiteral("<h2>Units still failing</h2>\n");
    if (r.stillFailing.isEmpty()) {
        h += QStringLiteral("<p>None.</p>\n");
    } else {
        h += QStringLiteral(
            "<table id=\"still-failing\"><tr><th>unit</th><th>station</th><th>latest provision "
            "(UTC)</th><th>failed step</th><th>reason</th><th>provisions</th></tr>\n");
        // All six texts go into one substitution, so a unit or reason that itself contains "%1" is
        // shown as it is and not filled in by a later argument.
        for (const StillFailing &f : r.stillFailing)
            h += QStringLiteral(
                     "<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td class=\"n\">%6</td>"
                     "</tr>\n")
                     .arg(esc(f.unit), esc(f.station), f.time.toString(Qt::ISODate), esc(f.step),
                          esc(f.reason), QString::number(f.provisions));
        h += QStringLiteral("</table>\n");
    }
    h += QStringLiteral("</body>\n</html>\n");
    // The bytes have to be UTF-8, as the page's meta tag declares.
    return h.toUtf8();
}

} // namespace records
