// Reads the JSON the monitoring tests look at and prints its queries, one a line as
// "WHERE<TAB>QUERY" (the query's white space folded into single spaces):
//   monitoring_json dashboard FILE   checks FILE is a Grafana dashboard whose every panel
//                                  queries Prometheus, and prints the panels' and the
//                                  variables' queries
//   monitoring_json rules            prints the rules of a Prometheus /api/v1/rules answer
//                                  read from standard input, WHERE being "NAME HEALTH"
// Exits with status 1 and a message on standard error when the JSON is not what it should be.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <string>

namespace {

using json = nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "monitoring_json: " << what << "\n";
    std::exit(1);
}

std::string folded(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out.push_back(space ? ' ' : ch);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string text(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty())
        fail(where + ": no " + key + " (a non-empty string)");
    return it->get<std::string>();
}

long number(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) fail(where + ": no " + key + " (an integer)");
    return it->get<long>();
}

struct dashboardCheck {
    std::set<std::string> Variables;  // names of the dashboard's variables
    std::string Datasource;           // "${name}" of its Prometheus data source variable
    std::set<long> Ids;

    // Every $name or ${name} in a query is a variable of the dashboard or one Grafana sets.
    void checkVariables(const std::string& query, const std::string& where) const {
        static const std::set<std::string> builtin = {"__rate_interval", "__interval", "__range", "__range_s"};
        static const std::regex use(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*))");
        for (auto it = std::sregex_iterator(query.begin(), query.end(), use); it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1];
            if (!Variables.count(name) && !builtin.count(name)) fail(where + ": $" + name + " is no variable");
        }
    }

    void checkDatasource(const json& object, const std::string& where) const {
        const auto it = object.find("datasource");
        if (it == object.end()) fail(where + ": no datasource");
        if (!it->is_object() || it->value("type", "") != "prometheus" || it->value("uid", "") != Datasource)
            fail(where + ": the datasource is not {\"type\": \"prometheus\", \"uid\": \"" + Datasource + "\"}");
    }

    void panel(const json& p, const std::string& in) {
        if (!p.is_object()) fail(in + ": a panel is not an object");
        const std::string title = text(p, "title", in + ": a panel");
        const std::string where = in + "panel \"" + title + "\"";
        const std::string type = text(p, "type", where);
        if (!Ids.insert(number(p, "id", where)).second) fail(where + ": its id is another panel's");
        const auto pos = p.find("gridPos");
        if (pos == p.end() || !pos->is_object()) fail(where + ": no gridPos");
        const long x = number(*pos, "x", where + " gridPos"), w = number(*pos, "w", where + " gridPos");
        number(*pos, "y", where + " gridPos");
        if (number(*pos, "h", where + " gridPos") < 1 || x < 0 || w < 1 || x + w > 24)
            fail(where + ": gridPos is outside the 24 columns");
        if (type == "row") {
            for (const json& inner : p.value("panels", json::array())) panel(inner, where + ": ");
            return;
        }
        checkDatasource(p, where);
        const auto targets = p.find("targets");
        if (targets == p.end() || !targets->is_array() || targets->empty()) fail(where + ": no targets");
        std::set<std::string> refs;
        for (const json& t : *targets) {
            if (!t.is_object()) fail(where + ": a target is not an object");
            if (!refs.insert(text(t, "refId", where + ": a target")).second)
                fail(where + ": two targets share a refId");
            const std::string expr = folded(text(t, "expr", where + ": target " + t["refId"].get<std::string>()));
            if (t.contains("datasource")) checkDatasource(t, where + ": target " + t["refId"].get<std::string>());
            checkVariables(expr, where);
            std::cout << where << "\t" << expr << "\n";
        }
    }
};

void dashboard(const char* path) {
    std::ifstream in(path);
    if (!in) fail(std::string("cannot read ") + path);
    json d;
    try {
        d = json::parse(in);
    } catch (const json::exception& e) {
        fail(std::string(path) + " is not JSON: " + e.what());
    }
    if (!d.is_object()) fail("the dashboard is not an object");
    text(d, "title", "the dashboard");
    text(d, "uid", "the dashboard");
    if (number(d, "schemaVersion", "the dashboard") < 30) fail("schemaVersion below 30");

    dashboardCheck check;
    const json list = d.value("templating", json::object()).value("list", json::array());
    for (const json& v : list) {
        const std::string name = text(v, "name", "a variable");
        const std::string type = text(v, "type", "variable " + name);
        check.Variables.insert(name);
        if (type == "datasource" && v.value("query", "") == "prometheus") check.Datasource = "${" + name + "}";
    }
    if (check.Datasource.empty()) fail("no variable of type datasource picks a Prometheus data source");
    for (const json& v : list) {
        if (v.value("type", "") != "query") continue;
        const std::string where = "variable " + v["name"].get<std::string>();
        check.checkDatasource(v, where);
        const json& q = v.contains("query") ? v["query"] : json();
        const std::string query = q.is_object() ? q.value("query", "") : q.is_string() ? q.get<std::string>() : "";
        if (query.empty()) fail(where + ": no query");
        check.checkVariables(query, where);
        std::cout << where << "\t" << folded(query) << "\n";
    }

    const auto panels = d.find("panels");
    if (panels == d.end() || !panels->is_array() || panels->empty()) fail("the dashboard has no panels");
    for (const json& p : *panels) check.panel(p, "");
}

void rules() {
    json answer;
    try {
        answer = json::parse(std::cin);
    } catch (const json::exception& e) {
        fail(std::string("the rules answer is not JSON: ") + e.what());
    }
    if (answer.value("status", "") != "success") fail("the rules answer is not a success");
    for (const json& group : answer.at("data").at("groups"))
        for (const json& rule : group.at("rules"))
            std::cout << text(rule, "name", "a rule") << " " << text(rule, "health", "a rule") << "\t"
                      << folded(text(rule, "query", "a rule")) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "dashboard" && argc == 3) {
            dashboard(argv[2]);
        } else if (mode == "rules" && argc == 2) {
            rules();
        } else {
            std::cerr << "usage: monitoring_json dashboard FILE | monitoring_json rules < ANSWER\n";
            return 2;
        }
    } catch (const json::exception& e) {
        fail(e.what());
    }
    return 0;
}
