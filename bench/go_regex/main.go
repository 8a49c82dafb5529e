// go_regex: the regular-expression work of the parser's strict profile done
// with Go's regexp package (which takes the RE2 syntax), over a stream of
// telegrams, as a yardstick for telegram-parse. bench/parse_vs_go runs it.
//
//	go_regex -patterns internal/parsers/constants.h STREAM
//
// The pattern texts are read from the C++ header that defines them (every
// `inline constexpr std::string_view kXxxPattern = R"(...)";`), so the two
// sides always run the same expressions. The stream is cut after each line
// that is exactly "NNNN", as `telegram-parse --split` cuts it, and each
// telegram goes through what internal/parsers/aviation_parser.cc and
// body_parser.cc ask of their expressions, in the same order:
//
//  1. the clean-up: every match of kEmptyLineRemovePattern removed, each
//     pair of line feeds made one, kBodyOnlyPattern's second group taken
//     as the envelope (its final line feed dropped);
//  2. the envelope's first line must hold three fields and start with
//     "ZCZC" (no expression), the second is skipped; kOriginatorPattern is
//     tried on each following header line until the header ends (a line
//     "." is skipped, a line starting with "." or "(" or "BEGIN PART" ends
//     it), the rest is the body;
//  3. kCategoryPattern on the trimmed body, then the category's body
//     pattern with its groups;
//  4. for a flight plan, each of the eight item patterns of the "other"
//     group, in the order of otherPatterns().
//
// The C++ side skips some of these searches when it can tell the answer
// without them (no line that starts with white space, an item indicator
// that does not occur); that is its own saving, so here each search runs.
// Only the glue the expressions need (cutting lines, trimming) is done
// besides. It prints the time of the loop over the telegrams (reading the
// file and compiling the expressions not included), the telegrams parsed
// in each category, as telegram-parse's summary counts them, and the
// matches of each pattern.
package main

import (
	"bytes"
	"flag"
	"fmt"
	"os"
	"regexp"
	"sort"
	"strings"
	"time"
)

// The header's pattern definitions: a name and a raw string literal.
var definition = regexp.MustCompile(
	`(?s)inline constexpr std::string_view (k\w+Pattern) =\s*R"\((.*?)\)";`)

// The patterns, in the order the parser runs them.
var (
	cleanupNames  = []string{"kEmptyLineRemovePattern", "kBodyOnlyPattern", "kOriginatorPattern", "kCategoryPattern"}
	categoryNames = map[string]string{
		"ARR": "kArrPattern", "DEP": "kDepPattern", "FPL": "kFplPattern",
		"CNL": "kCnlPattern", "DLA": "kDlaPattern",
	}
	otherNames = []string{
		"kNavPattern", "kRemarkPattern", "kSelPattern", "kPbnPattern",
		"kEetPattern", "kPerformancePattern", "kRegPattern", "kReroutePattern",
	}
)

type expression struct {
	name    string
	re      *regexp.Regexp
	matches int
}

func compile(texts map[string]string, name string) *expression {
	text, ok := texts[name]
	if !ok {
		fail("no %s in the patterns file", name)
	}
	// Go 1.19's regexp, like the RE2 release the service links, knows named
	// groups only as "(?P<name>"; the service rewrites "(?<name>" the same
	// way before compiling.
	re, err := regexp.Compile(strings.ReplaceAll(text, "(?<", "(?P<"))
	if err != nil {
		fail("%s: %v", name, err)
	}
	return &expression{name: name, re: re}
}

func (e *expression) find(text string) []string {
	m := e.re.FindStringSubmatch(text)
	if m != nil {
		e.matches++
	}
	return m
}

func (e *expression) group(m []string, name string) string {
	return m[e.re.SubexpIndex(name)]
}

type parser struct {
	emptyLine, bodyOnly, originator, category *expression
	body                                      map[string]*expression
	other                                     []*expression
	parsed                                    map[string]int
	notParsed                                 int
}

func newParser(texts map[string]string) *parser {
	p := &parser{
		emptyLine:  compile(texts, cleanupNames[0]),
		bodyOnly:   compile(texts, cleanupNames[1]),
		originator: compile(texts, cleanupNames[2]),
		category:   compile(texts, cleanupNames[3]),
		body:       map[string]*expression{},
		parsed:     map[string]int{},
	}
	for category, name := range categoryNames {
		p.body[category] = compile(texts, name)
	}
	for _, name := range otherNames {
		p.other = append(p.other, compile(texts, name))
	}
	return p
}

// envelope is the clean-up: the text between the envelope's markers, or
// "" when there is none.
func (p *parser) envelope(raw string) string {
	cleaned := p.emptyLine.re.ReplaceAllString(raw, "")
	cleaned = strings.ReplaceAll(cleaned, "\n\n", "\n")
	m := p.bodyOnly.find(cleaned)
	if m == nil {
		return ""
	}
	return strings.TrimSuffix(m[2], "\n")
}

// header reads the lines after the first two and returns the body.
func (p *parser) header(lines []string) string {
	var body strings.Builder
	ended := false
	for _, line := range lines {
		line = strings.TrimSpace(line)
		if ended {
			body.WriteString(line)
			body.WriteByte('\n')
			continue
		}
		switch {
		case line == ".":
		case strings.HasPrefix(line, "."):
			ended = true
		case strings.HasPrefix(line, "BEGIN PART") || strings.HasPrefix(line, "("):
			ended = true
			if !strings.Contains(line, "NNNN") {
				body.WriteString(line)
				body.WriteByte('\n')
			}
		default:
			p.originator.find(line)
		}
	}
	return body.String()
}

func (p *parser) parse(raw string) {
	lines := strings.Split(p.envelope(raw), "\n")
	if len(lines) < 3 {
		p.notParsed++
		return
	}
	if f := strings.Fields(lines[0]); len(f) != 3 || !strings.HasPrefix(f[0], "ZCZC") {
		p.notParsed++
		return
	}
	body := strings.TrimSpace(p.header(lines[2:]))
	c := p.category.find(body)
	if c == nil {
		p.notParsed++
		return
	}
	category := p.category.group(c, "category")
	re, ok := p.body[category]
	if !ok {
		p.notParsed++
		return
	}
	m := re.find(body)
	if m == nil {
		p.notParsed++
		return
	}
	p.parsed[category]++
	if category == "FPL" {
		other := strings.TrimSpace(re.group(m, "other"))
		for _, item := range p.other {
			item.find(other)
		}
	}
}

// split cuts the stream after each line that is exactly "NNNN" (a carriage
// return before the line feed allowed); a remainder that is only white
// space is no telegram.
func split(data string) []string {
	var out []string
	start, line := 0, 0
	for line < len(data) {
		next := len(data)
		if nl := strings.IndexByte(data[line:], '\n'); nl >= 0 {
			next = line + nl + 1
		}
		if strings.TrimRight(strings.TrimSuffix(data[line:next], "\n"), "\r") == "NNNN" {
			out = append(out, data[start:next])
			start = next
		}
		line = next
	}
	if strings.TrimSpace(data[start:]) != "" {
		out = append(out, data[start:])
	}
	return out
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "go_regex: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	patterns := flag.String("patterns", "", "the C++ header that defines the patterns")
	flag.Parse()
	if *patterns == "" || flag.NArg() != 1 {
		fail("usage: go_regex -patterns constants.h STREAM")
	}
	header, err := os.ReadFile(*patterns)
	if err != nil {
		fail("%v", err)
	}
	texts := map[string]string{}
	for _, d := range definition.FindAllSubmatch(header, -1) {
		texts[string(d[1])] = string(d[2])
	}
	data, err := os.ReadFile(flag.Arg(0))
	if err != nil {
		fail("%v", err)
	}
	if bytes.IndexByte(data, 0) >= 0 {
		fail("%s: not a telegram stream", flag.Arg(0))
	}
	telegrams := split(string(data))
	p := newParser(texts)

	start := time.Now()
	for _, t := range telegrams {
		p.parse(t)
	}
	elapsed := time.Since(start)

	fmt.Printf("telegrams %d\n", len(telegrams))
	fmt.Printf("seconds %.6f\n", elapsed.Seconds())
	fmt.Printf("us_per_telegram %.3f\n", float64(elapsed.Microseconds())/float64(max(len(telegrams), 1)))
	categories := make([]string, 0, len(p.parsed))
	for c := range p.parsed {
		categories = append(categories, c)
	}
	sort.Strings(categories)
	for _, c := range categories {
		fmt.Printf("parsed %s %d\n", c, p.parsed[c])
	}
	fmt.Printf("not_parsed %d\n", p.notParsed)
	// The same words as telegram-parse's summary, for comparing the two.
	summary := make([]string, 0, len(categories))
	for _, c := range categories {
		summary = append(summary, fmt.Sprintf("%d %s", p.parsed[c], c))
	}
	fmt.Printf("summary parsed: %s; %d not parsed\n", strings.Join(summary, ", "), p.notParsed)
	all := []*expression{p.bodyOnly, p.originator, p.category}
	for _, c := range []string{"ARR", "CNL", "DEP", "DLA", "FPL"} {
		all = append(all, p.body[c])
	}
	all = append(all, p.other...)
	for _, e := range all {
		fmt.Printf("matches %s %d\n", e.name, e.matches)
	}
}

func max(a, b int) int {
	if a > b {
		return a
	}
	return b
}
