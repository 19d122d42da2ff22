/*
 * Rebuilds the financial statements of one filing from its XBRL instance, presentation and label
 * documents. Parsing fills one shared set of documents, and each request for a statement reads
 * from it. A request takes the first role whose URI fits the statement, walks that role's tree
 * into rows, derives the period columns from facts without dimensions, adds segment rows and only
 * then looks up the cells. Facts, labels and tree nodes are keyed as "us-gaap_Revenues" while
 * dimensions keep the colon form, so names are converted wherever the two meet.
 */
#include "stravik/edgar.h"

#include "stravik/edgar_internal.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace stravik::edgar {

using namespace detail;
using corvane::Column;
using corvane::Table;
using corvane::Value;

// ---------------------------------------------------------------- XBRL

struct XbrlContext {
  std::string start, end;  // start "" for an instant
  // Empty for a figure that is not broken down; the choice of period columns and the cells of
  // plain rows depend on that.
  std::vector<std::pair<std::string, std::string>> dims;  // axis, member (QNames)
};

// One node stands for one locator, not one concept: a concept placed twice in a role has two
// nodes, each with its own preferred label.
struct XbrlNode {
  std::string conceptName;  // "us-gaap_Revenues"
  std::string preferredLabel;
  // Indexes into XbrlRole::nodes rather than pointers, which would not survive the growth of that
  // vector.
  std::vector<std::size_t> children;  // node indexes, in arc order
};

struct XbrlRole {
  std::string uri;
  std::vector<XbrlNode> nodes;
  // Nodes that no accepted arc points to, in document order; the walk over the tree starts from
  // them.
  std::vector<std::size_t> roots;
};

// The three readers fill this during parseXbrl; afterwards it is only read, through a pointer to
// const, so several statements can share it.
struct XbrlDocs {
  std::map<std::string, XbrlContext> contexts;
  // concept -> (context id, value), in document order
  std::map<std::string, std::vector<std::pair<std::string, double>>> facts;
  std::map<std::string, std::map<std::string, std::string>> labels;  // concept -> role -> text
  std::vector<XbrlRole> roles;
  // Month and day as four digits, such as "0928".
  std::string fiscalYearEnd;
};

namespace {

// Keeps what follows the '#': "us-gaap.xsd#us-gaap_Revenues" gives "us-gaap_Revenues". Without a
// '#' the whole reference is the name.
std::string conceptOfHref(const char* href) {
  std::string_view h(href);
  auto hash = h.find('#');
  return std::string(hash == std::string_view::npos ? h : h.substr(hash + 1));
}

// "us-gaap:Revenues" <-> "us-gaap_Revenues"
std::string underscored(std::string qname) {
  auto c = qname.find(':');
  if (c != std::string::npos) qname[c] = '_';
  return qname;
}
// Only the first underscore changes, the one after the prefix: "abc_Some_Name" becomes
// "abc:Some_Name".
std::string qnamed(std::string conceptName) {
  auto c = conceptName.find('_');
  if (c != std::string::npos) conceptName[c] = ':';
  return conceptName;
}
// Accepts both spellings and cuts at whichever separator comes first; a name without one is
// returned whole.
std::string localOf(const std::string& conceptName) {
  auto c = conceptName.find_first_of("_:");
  return c == std::string::npos ? conceptName : conceptName.substr(c + 1);
}

// Stores facts under their context id without looking the context up, so the two may appear in
// either order in the document. The join happens later, when columns and cells are made.
void readInstance(XbrlDocs& d, const std::string& text, const std::string& path) {
  pugi::xml_document doc;
  parseXml(doc, text, path);
  pugi::xml_node root = doc.document_element();
  // Only a fallback for a caller that gave no year end. "--09-28" becomes "0928": two characters
  // from position 2 and two from position 5.
  std::string fyeDei;
  for (pugi::xml_node n : root.children()) {
    if (n.type() != pugi::node_element) continue;
    std::string local = localName(n.name());
    if (local == "context") {
      XbrlContext c;
      pugi::xml_node period = childNamed(n, "period");
      c.start = textAt(period, {"startDate"});
      c.end = textAt(period, {"endDate"});
      // `end` holds the date for both kinds of period; the empty `start` is what tells an instant
      // from a duration.
      if (c.end.empty()) c.end = textAt(period, {"instant"});
      // Segment and scenario members go into one list, so later steps need not know which of the
      // two named a dimension.
      if (pugi::xml_node seg = childNamed(childNamed(n, "entity"), "segment"))
        for (pugi::xml_node m : seg.children())
          if (m.type() == pugi::node_element && localName(m.name()) == "explicitMember")
            c.dims.emplace_back(m.attribute("dimension").value(), trim(m.child_value()));
      if (pugi::xml_node scen = childNamed(n, "scenario"))
        for (pugi::xml_node m : scen.children())
          if (m.type() == pugi::node_element && localName(m.name()) == "explicitMember")
            c.dims.emplace_back(m.attribute("dimension").value(), trim(m.child_value()));
      d.contexts[n.attribute("id").value()] = std::move(c);
      continue;
    }
    // Elements without a context reference, such as units and schema references, are not facts.
    pugi::xml_attribute ctx = n.attribute("contextRef");
    if (!ctx) continue;
    // Has to run before the number test below, which would drop a text such as "--09-28".
    if (local == "CurrentFiscalYearEndDate") fyeDei = trim(n.child_value());
    if (std::string_view(n.attribute("xsi:nil").value()) == "true") continue;
    double v = number(n.child_value());
    // Text facts end here; only numeric ones reach the statements.
    if (std::isnan(v)) continue;
    d.facts[underscored(n.name())].emplace_back(ctx.value(), v);
  }
  // "--09-28"
  if (d.fiscalYearEnd.empty() && fyeDei.size() == 7 && fyeDei.rfind("--", 0) == 0)
    d.fiscalYearEnd = fyeDei.substr(2, 2) + fyeDei.substr(5, 2);
}

// Goes through each link twice, locators first and arcs second, because an arc names its ends by
// locator label and may stand before them in the document.
void readPresentation(XbrlDocs& d, const std::string& text, const std::string& path) {
  pugi::xml_document doc;
  parseXml(doc, text, path);
  for (pugi::xml_node link : doc.document_element().children()) {
    if (link.type() != pugi::node_element || localName(link.name()) != "presentationLink") continue;
    XbrlRole role;
    role.uri = link.attribute("xlink:role").value();
    // Locator labels are resolved within their own link, so the map starts empty for each one.
    std::map<std::string, std::size_t> byLabel;
    for (pugi::xml_node loc : link.children()) {
      if (loc.type() != pugi::node_element || localName(loc.name()) != "loc") continue;
      XbrlNode node;
      node.conceptName = conceptOfHref(loc.attribute("xlink:href").value());
      byLabel[loc.attribute("xlink:label").value()] = role.nodes.size();
      role.nodes.push_back(std::move(node));
    }
    struct Arc {
      double order;
      std::size_t from, to;
      std::string preferred;
    };
    std::vector<Arc> arcs;
    // Sized from the finished node list, so all locators have to be read by now.
    std::vector<bool> isChild(role.nodes.size(), false);
    for (pugi::xml_node arc : link.children()) {
      if (arc.type() != pugi::node_element || localName(arc.name()) != "presentationArc") continue;
      auto f = byLabel.find(arc.attribute("xlink:from").value());
      auto t = byLabel.find(arc.attribute("xlink:to").value());
      // An arc with an unknown end is dropped. One from a node to itself would make the node its
      // own child, and the recursive walks in buildStatement would never leave it.
      if (f == byLabel.end() || t == byLabel.end() || f->second == t->second) continue;
      double order = number(arc.attribute("order").value());
      // A missing or unreadable order counts as 0 and so sorts before the positive ones.
      arcs.push_back({std::isnan(order) ? 0 : order, f->second, t->second, arc.attribute("preferredLabel").value()});
      isChild[t->second] = true;
    }
    // The arcs of all parents are sorted together; appending them in that order leaves each
    // parent's children ascending, with ties as in the document.
    std::stable_sort(arcs.begin(), arcs.end(), [](const Arc& a, const Arc& b) { return a.order < b.order; });
    for (const auto& a : arcs) {
      role.nodes[a.from].children.push_back(a.to);
      // If several arcs lead to one node, the last in sorted order sets its preferred label.
      role.nodes[a.to].preferredLabel = a.preferred;
    }
    for (std::size_t i = 0; i < role.nodes.size(); ++i)
      if (!isChild[i]) role.roots.push_back(i);
    d.roles.push_back(std::move(role));
  }
}

// Joins in two steps: locators and label texts are collected first, then each arc ties a concept
// to the texts under one label id.
void readLabels(XbrlDocs& d, const std::string& text, const std::string& path) {
  pugi::xml_document doc;
  parseXml(doc, text, path);
  for (pugi::xml_node link : doc.document_element().children()) {
    if (link.type() != pugi::node_element || localName(link.name()) != "labelLink") continue;
    std::map<std::string, std::string> locConcept;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> labelTexts;  // id -> (role, text)
    for (pugi::xml_node n : link.children()) {
      if (n.type() != pugi::node_element) continue;
      std::string local = localName(n.name());
      if (local == "loc") locConcept[n.attribute("xlink:label").value()] = conceptOfHref(n.attribute("xlink:href").value());
      else if (local == "label")
        labelTexts[n.attribute("xlink:label").value()].emplace_back(n.attribute("xlink:role").value(),
                                                                    trim(n.child_value()));
    }
    for (pugi::xml_node arc : link.children()) {
      if (arc.type() != pugi::node_element || localName(arc.name()) != "labelArc") continue;
      auto c = locConcept.find(arc.attribute("xlink:from").value());
      auto l = labelTexts.find(arc.attribute("xlink:to").value());
      if (c == locConcept.end() || l == labelTexts.end()) continue;
      // emplace keeps the first text for a concept and role; a later duplicate changes nothing.
      for (const auto& [role, txt] : l->second) d.labels[c->second].emplace(role, txt);
    }
  }
}

constexpr const char* kStandardLabel = "http://www.xbrl.org/2003/role/label";

// Tries the preferred role, then the standard one, then the first role in key order. A concept
// without labels falls back to its local name, "us-gaap_Revenues" to "Revenues".
std::string labelFor(const XbrlDocs& d, const std::string& conceptName, const std::string& preferred) {
  auto it = d.labels.find(conceptName);
  if (it != d.labels.end()) {
    if (!preferred.empty())
      if (auto p = it->second.find(preferred); p != it->second.end()) return p->second;
    if (auto p = it->second.find(kStandardLabel); p != it->second.end()) return p->second;
    if (!it->second.empty()) return it->second.begin()->second;
  }
  return localOf(conceptName);
}

enum class Kind { Income, Balance, CashFlow };

bool roleMatches(const std::string& uri, Kind kind) {
  // Only the part after the last slash is judged. Without a slash find_last_of gives npos, and
  // npos + 1 wraps to 0, which keeps the whole URI.
  std::string name = lower(uri.substr(uri.find_last_of('/') + 1));
  // Note and parenthetical pages often carry the same words as the statements:
  // "IncomeTaxesDetails" would otherwise pass as an income statement.
  for (const char* bad : {"parenthetical", "details", "detail", "tables", "policies", "narrative"})
    if (name.find(bad) != std::string::npos) return false;
  auto has = [&](const char* w) { return name.find(w) != std::string::npos; };
  switch (kind) {
    case Kind::Income:
      return (has("operations") || has("income") || has("earnings")) && !has("comprehensive") &&
             !has("balance") && !has("cashflow") && !has("equity");
    case Kind::Balance:
      return has("balancesheet") || has("financialposition") || has("financialcondition");
    case Kind::CashFlow:
      return has("cashflow");
  }
  return false;
}

bool endsWithAny(const std::string& s, std::initializer_list<std::string_view> tails) {
  for (auto t : tails)
    if (endsWith(s, t)) return true;
  return false;
}

struct PeriodCol {
  std::string label;
  std::string start, end;
  // The first sort key, so the columns run from three-month to annual within a statement of
  // durations.
  int group;  // 0 three-month, 1 year-to-date, 2 annual, 3 instant
};

// Each fact without dimensions offers its context's dates as a column. Dates that fit no reporting
// period are dropped, and the first context to claim a label keeps it.
std::vector<PeriodCol> periodColumns(const XbrlDocs& d, const std::set<std::string>& conceptSet, bool instants) {
  // Keyed by dates because several context ids can cover the same period.
  std::map<std::pair<std::string, std::string>, bool> seen;
  std::vector<PeriodCol> cols;
  std::set<std::string> labels;
  for (const auto& conceptName : conceptSet) {
    auto f = d.facts.find(conceptName);
    if (f == d.facts.end()) continue;
    for (const auto& [ctxId, v] : f->second) {
      auto c = d.contexts.find(ctxId);
      if (c == d.contexts.end() || !c->second.dims.empty()) continue;
      const XbrlContext& ctx = c->second;
      // A balance sheet takes only instants, the other statements only durations.
      if (instants != ctx.start.empty()) continue;
      if (seen.count({ctx.start, ctx.end})) continue;
      seen[{ctx.start, ctx.end}] = true;
      FiscalQuarter fq = fiscalQuarter(ctx.end, d.fiscalYearEnd);
      if (fq.year == 0) continue;
      PeriodCol p{"", ctx.start, ctx.end, 0};
      const std::string fyq = "FY" + std::to_string(fq.year) + "-Q" + std::to_string(fq.quarter);
      const std::string q = "Q" + std::to_string(fq.quarter);
      if (instants) {
        if (!fq.atQuarterEnd) continue;
        p.group = 3;
        // The year end is named by its date, other quarters by number: quarter 2 of fiscal 2024
        // gives "FY2024-Q2 (Q2)".
        p.label = fq.quarter == 4 ? ctx.end + " (FY)" : fyq + " (" + q + ")";
      } else {
        auto days = durationDays(ctx.start, ctx.end);
        if (!days) continue;
        // Tested first because a first quarter also meets the year-to-date test below: 91 days are
        // within 15 of 91.31. This order makes it a three-month column.
        if (*days >= 80 && *days <= 100) {
          p.group = 0;
          p.label = fyq + " (" + q + ")";
        } else if (*days >= 350 && *days <= 380 && fq.quarter == 4) {
          // The range of 350 to 380 days takes in fiscal years of 52 weeks (364 days) and of 53
          // weeks (371 days).
          p.group = 2;
          p.label = ctx.end + " (FY)";
        } else if (fq.quarter < 4 && fq.atQuarterEnd && std::abs(*days - 91.31 * fq.quarter) <= 15) {
          // 91.31 days is about a quarter of a year. For quarter 3 the target is 273.93, so a span
          // of 273 days is accepted.
          p.group = 1;
          p.label = fyq + " (" + q + " YTD)";
        } else {
          continue;
        }
      }
      // Slightly different dates can lead to the same label; the first stays, so no two columns
      // share a name.
      if (!labels.insert(p.label).second) continue;
      cols.push_back(std::move(p));
    }
  }
  // Within a group the newest period comes first; comparing the dates as text works because they
  // are written year first.
  std::stable_sort(cols.begin(), cols.end(), [](const PeriodCol& a, const PeriodCol& b) {
    if (a.group != b.group) return a.group < b.group;
    return a.end > b.end;
  });
  return cols;
}

struct Row {
  std::string label, conceptName;
  int level = 0;
  bool abstract = false;
  // Filled only on segment rows; a non-empty `axis` is what marks such a row later on.
  std::string axis, member, memberLabel, dimLabel;
  std::string preferred, parent, parentAbstract;
};

// Works in four steps that depend on each other: tree to rows and axes, concepts to period
// columns, rows to segment rows, and last the cells for each row and column.
Statement buildStatement(const XbrlDocs& d, const XbrlRole& role, bool instants) {
  std::vector<Row> rows;
  std::set<std::string> conceptSet;
  // Axes of the role with their members in presentation order.
  std::vector<std::pair<std::string, std::vector<std::string>>> axes;
  // Collects everything below an axis, parents before children, in the colon form that the
  // contexts use. It is a std::function because it calls itself.
  std::function<void(std::size_t, std::vector<std::string>&)> members = [&](std::size_t i, std::vector<std::string>& out) {
    for (std::size_t c : role.nodes[i].children) {
      out.push_back(qnamed(role.nodes[c].conceptName));
      members(c, out);
    }
  };
  std::function<void(std::size_t, int, const std::string&, const std::string&)> walk =
      [&](std::size_t i, int depth, const std::string& parent, const std::string& parentAbstract) {
        const XbrlNode& n = role.nodes[i];
        const std::string local = localOf(n.conceptName);
        // An axis gives no row; it is set aside with its members for the segment rows, and the
        // walk does not go below it.
        if (endsWith(local, "Axis")) {
          std::vector<std::string> ms;
          members(i, ms);
          axes.emplace_back(qnamed(n.conceptName), std::move(ms));
          return;
        }
        // These nodes only give structure. Their children take over the same depth and parents, so
        // no level is skipped in the output.
        if (endsWithAny(local, {"Table", "LineItems", "Domain", "Member"})) {
          for (std::size_t c : n.children) walk(c, depth, parent, parentAbstract);
          return;
        }
        Row r;
        r.conceptName = n.conceptName;
        r.label = labelFor(d, n.conceptName, n.preferredLabel);
        r.level = depth;
        r.abstract = endsWith(local, "Abstract");
        r.preferred = n.preferredLabel;
        r.parent = parent;
        r.parentAbstract = parentAbstract;
        rows.push_back(r);
        // Headings carry no values and so have no say in which periods become columns.
        if (!r.abstract) conceptSet.insert(n.conceptName);
        // A heading becomes the abstract parent and leaves the concept parent as it was; a concept
        // does the reverse. A line directly below a top heading gets level 1, no parent concept
        // and that heading as abstract parent.
        for (std::size_t c : n.children)
          walk(c, depth + 1, r.abstract ? parent : n.conceptName, r.abstract ? n.conceptName : parentAbstract);
      };
  // All roots are walked before segment rows are made, so an axis counts for lines that stand
  // before it as well.
  for (std::size_t root : role.roots) walk(root, 0, "", "");

  std::vector<PeriodCol> cols = periodColumns(d, conceptSet, instants);
  // Compares dates, not context ids, so facts from different contexts of one period share a
  // column.
  auto ctxMatches = [&](const XbrlContext& c, const PeriodCol& p) {
    return c.end == p.end && (instants ? c.start.empty() : c.start == p.start);
  };

  // Segment rows after each concept: one per member with a fact on one axis.
  std::vector<Row> out;
  for (const Row& r : rows) {
    out.push_back(r);
    if (r.abstract) continue;
    auto f = d.facts.find(r.conceptName);
    if (f == d.facts.end()) continue;
    for (const auto& [axis, order] : axes) {
      std::vector<std::string> found;
      for (const auto& [ctxId, v] : f->second) {
        auto c = d.contexts.find(ctxId);
        // Only facts with exactly one dimension count; a figure split by two axes at once gets no
        // row.
        if (c == d.contexts.end() || c->second.dims.size() != 1 || c->second.dims[0].first != axis) continue;
        const std::string& m = c->second.dims[0].second;
        if (std::find(found.begin(), found.end(), m) == found.end()) found.push_back(m);
      }
      // A member missing from the presentation gets the position past the end and so follows the
      // listed ones, in the order of its facts.
      std::stable_sort(found.begin(), found.end(), [&](const std::string& a, const std::string& b) {
        auto ia = std::find(order.begin(), order.end(), a) - order.begin();
        auto ib = std::find(order.begin(), order.end(), b) - order.begin();
        return ia < ib;
      });
      for (const auto& m : found) {
        // The copy keeps concept, parents and preferred label, so a segment row finds the same
        // facts and gets the same sign as the row above it.
        Row s = r;
        s.axis = axis;
        s.member = m;
        // Dimensions use the colon form but labels are keyed with an underscore, hence the
        // conversion.
        s.memberLabel = labelFor(d, underscored(m), "");
        s.label = s.memberLabel;
        s.dimLabel = labelFor(d, underscored(axis), "") + ": " + s.memberLabel;
        s.level = r.level + 1;
        out.push_back(std::move(s));
      }
    }
  }

  auto nullable = [](const std::string& s) { return s.empty() ? Value() : Value(s); };
  std::vector<Value> label, conceptName, standard, level, abstract, dimension, breakdown, axis, member, memberLabel,
      dimLabel, balance, weight, sign, parent, parentAbstract;
  // One list per period column, each with one entry per output row.
  std::vector<std::vector<double>> values(cols.size());
  for (const Row& r : out) {
    const bool dim = !r.axis.empty();
    label.emplace_back(r.label);
    conceptName.emplace_back(r.conceptName);
    standard.emplace_back(localOf(r.conceptName));
    level.emplace_back(r.level);
    abstract.emplace_back(r.abstract);
    dimension.emplace_back(dim);
    breakdown.emplace_back(dim);
    axis.push_back(nullable(r.axis));
    member.push_back(nullable(r.member));
    memberLabel.push_back(nullable(r.memberLabel));
    dimLabel.push_back(nullable(r.dimLabel));
    // None of the three readers collects a balance or a weight, so both columns hold empty values.
    balance.emplace_back();
    weight.emplace_back();
    // Marks lines whose preferred label role contains "negated"; the figure in the cell keeps the
    // sign it was filed with.
    sign.push_back(lower(r.preferred).find("negated") != std::string::npos ? Value(-1) : Value());
    parent.push_back(nullable(r.parent));
    parentAbstract.push_back(nullable(r.parentAbstract));
    auto f = d.facts.find(r.conceptName);
    for (std::size_t k = 0; k < cols.size(); ++k) {
      // Stays NaN for headings and wherever no fact fits the row and period.
      double v = std::nan("");
      if (!r.abstract && f != d.facts.end())
        for (const auto& [ctxId, val] : f->second) {
          auto c = d.contexts.find(ctxId);
          if (c == d.contexts.end() || !ctxMatches(c->second, cols[k])) continue;
          const auto& dims = c->second.dims;
          // A plain row accepts only facts without dimensions and a segment row only its own axis
          // and member; otherwise the amount of one segment could stand in the line of the total.
          bool ok = dim ? dims.size() == 1 && dims[0].first == r.axis && dims[0].second == r.member : dims.empty();
          if (!ok) continue;
          // The first fitting fact in document order wins; repeats of it are not looked at.
          v = val;
          break;
        }
      values[k].push_back(v);
    }
  }
  std::vector<std::pair<corvane::ColumnName, Column>> columns = {
      {"label", Column::fromValues(label)},
      {"concept", Column::fromValues(conceptName)},
      {"standard_concept", Column::fromValues(standard)},
      {"level", Column::fromValues(level)},
      {"abstract", Column::fromValues(abstract)},
      {"dimension", Column::fromValues(dimension)},
      {"is_breakdown", Column::fromValues(breakdown)},
      {"dimension_axis", Column::fromValues(axis)},
      {"dimension_member", Column::fromValues(member)},
      {"dimension_member_label", Column::fromValues(memberLabel)},
      {"dimension_label", Column::fromValues(dimLabel)},
      {"balance", Column::fromValues(balance)},
      {"weight", Column::fromValues(weight)},
      {"preferred_sign", Column::fromValues(sign)},
      {"parent_concept", Column::fromValues(parent)},
      {"parent_abstract_concept", Column::fromValues(parentAbstract)},
  };
  // The period columns follow the fixed ones in the order that periodColumns gave them.
  for (std::size_t k = 0; k < cols.size(); ++k) columns.emplace_back(cols[k].label, Column::doubles(values[k]));
  return Statement(Table::fromColumns(std::move(columns)));
}

// Empty when there are no documents, when the view is anything but "detailed", or when no role
// fits. Of several fitting roles the first in document order is used.
std::optional<Statement> statementOf(const std::shared_ptr<const XbrlDocs>& d, Kind kind, const std::string& view) {
  if (!d || view != "detailed") return std::nullopt;
  for (const auto& role : d->roles)
    if (roleMatches(role.uri, kind)) return buildStatement(*d, role, kind == Kind::Balance);
  return std::nullopt;
}

}  // namespace

// `names` holds the three document names as "instance|presentation|labels" for the readers.
// Without a bar one name serves all three; with a single bar the second name also serves the
// labels.
XBRL parseXbrl(const std::string& instance, const std::string& presentation, const std::string& labels,
               const std::string& fiscalYearEnd, const std::string& names) {
  auto docs = std::make_shared<XbrlDocs>();
  docs->fiscalYearEnd = fiscalYearEnd;
  std::string pi = names, pp = names, pl = names;
  if (auto a = names.find('|'); a != std::string::npos) {
    auto b = names.find('|', a + 1);
    pi = names.substr(0, a);
    pp = names.substr(a + 1, b - a - 1);
    pl = b == std::string::npos ? pp : names.substr(b + 1);
  }
  // Each reader fills its own members of XbrlDocs, so none needs another's result; an exception
  // from one of them leaves the caller with nothing.
  readInstance(*docs, instance, pi);
  readPresentation(*docs, presentation, pp);
  readLabels(*docs, labels, pl);
  XBRL x;
  x.statements.docs = std::move(docs);
  return x;
}

// Nothing is cached: each of these three calls walks the role and builds its table again.
std::optional<Statement> XBRL::Statements::income_statement(const std::string& view) const {
  return statementOf(docs, Kind::Income, view);
}
std::optional<Statement> XBRL::Statements::balance_sheet(const std::string& view) const {
  return statementOf(docs, Kind::Balance, view);
}
std::optional<Statement> XBRL::Statements::cash_flow_statement(const std::string& view) const {
  return statementOf(docs, Kind::CashFlow, view);
}

}  // namespace stravik::edgar
