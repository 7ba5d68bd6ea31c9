# Fails when man/ or NAMESPACE is out of date with the roxygen comments, or
# when a help page renders with raw markup or without its links.
#   Rscript tools/check-docs.R
root <- normalizePath(".")
copy <- file.path(tempfile("docs"), "pkg")
dir.create(copy, recursive = TRUE)
files <- c("DESCRIPTION", "NAMESPACE", list.files(root, recursive = TRUE, pattern = "\\.(R|Rd)$")
           [grepl("^(R|man)/", list.files(root, recursive = TRUE, pattern = "\\.(R|Rd)$"))])
for (f in files) {
  dir.create(dirname(file.path(copy, f)), recursive = TRUE, showWarnings = FALSE)
  file.copy(file.path(root, f), file.path(copy, f))
}
suppressMessages(roxygen2::roxygenise(copy, roclets = c("rd", "namespace"), load_code = roxygen2::load_source))
problems <- character(0)
for (f in c("NAMESPACE", file.path("man", list.files(file.path(copy, "man"), pattern = "\\.Rd$")))) {
  if (!file.exists(file.path(root, f)) || !identical(readLines(file.path(root, f)), readLines(file.path(copy, f)))) {
    problems <- c(problems, sprintf("%s is out of date: run roxygen2::roxygenise()", f))
  }
}
# Rendered text must carry no markdown, and links must be links.
for (rd in list.files(file.path(root, "man"), pattern = "\\.Rd$", full.names = TRUE)) {
  txt <- paste(utils::capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))), collapse = "\n")
  html <- paste(utils::capture.output(tools::Rd2HTML(rd)), collapse = "\n")
  raw <- c("`" = grepl("`", txt), "**" = grepl("\\*\\*", txt),
           "[fun()]" = grepl("\\[[A-Za-z_.]+\\(\\)\\]", txt))
  if (any(raw)) problems <- c(problems, sprintf("%s renders raw markup: %s", basename(rd), paste(names(raw)[raw], collapse = ", ")))
  src <- paste(readLines(rd), collapse = "\n")
  if (grepl("\\\\link\\{", src) && !grepl("<a href=", html)) {
    problems <- c(problems, sprintf("%s: cross-references are not links", basename(rd)))
  }
}
if (length(problems)) {
  writeLines(problems)
  quit(status = 1)
}
cat("help pages: up to date with the roxygen comments, no raw markup,", length(files), "files checked\n")
