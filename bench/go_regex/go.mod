module telegram/bench/go_regex

go 1.19
