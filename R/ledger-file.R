# The file store of a ledger: the state saved with saveRDS(), replaced by a
# rename (atomic on one file system) under a lock directory, so that a
# reader sees the old state or the new one, never half of either.

# Open the ledger's file: take its state if it exists (the settings must
# agree), or write the new one.
ledger_open <- function(ledger) {
  env <- ledger$env
  lock <- ledger_lock(env$file)
  on.exit(ledger_unlock(lock))
  if (file.exists(env$file)) {
    env$state <- ledger_read(env$file, env$state)
  } else {
    ledger_write(env$file, env$state)
  }
  invisible(ledger)
}

# The state on file, checked against the settings `expected` was made with.
ledger_read <- function(path, expected) {
  state <- tryCatch(readRDS(path), error = function(e) NULL)
  settings <- c("epsilon", "delta", "neighbours", "composition", "orders", "order_delta")
  if (!is.list(state) || !identical(state$version, 1L) || !all(settings[-6] %in% names(state))) {
    stop(sprintf("`file` = \"%s\" does not hold a ledger", path), call. = FALSE)
  }
  state <- with_order_delta(state)
  for (s in settings) {
    if (!identical(state[[s]], expected[[s]])) {
      stop(sprintf("the ledger in \"%s\" has %s = %s, not %s: open it with the settings it was made with",
                   path, s, paste(format(state[[s]]), collapse = ", "), paste(format(expected[[s]]), collapse = ", ")),
           call. = FALSE)
    }
  }
  state
}

ledger_write <- function(path, state) {
  tmp <- sprintf("%s.%s.%d.tmp", path, Sys.info()[["nodename"]], Sys.getpid())
  saveRDS(state, tmp, compress = FALSE)
  if (!file.rename(tmp, path)) {
    unlink(tmp)
    stop(sprintf("could not write the ledger to \"%s\"; nothing was charged", path), call. = FALSE)
  }
}

# A lock is a directory (its creation is atomic) holding the owner's host
# and process id.  A lock whose owner on this host has died is broken: a
# killed process must not stop the ledger for good.
ledger_lock <- function(path, timeout = 30) {
  lock <- paste0(path, ".lock")
  host <- Sys.info()[["nodename"]]
  start <- proc.time()[["elapsed"]]
  repeat {
    if (dir.create(lock, showWarnings = FALSE)) {
      writeLines(c(host, Sys.getpid()), file.path(lock, "owner"))
      return(lock)
    }
    owner <- tryCatch(readLines(file.path(lock, "owner"), warn = FALSE), error = function(e) character(0))
    if (length(owner) == 2L && owner[1] == host && !process_alive(as.integer(owner[2]))) {
      unlink(lock, recursive = TRUE)
      next
    }
    if (proc.time()[["elapsed"]] - start > timeout) {
      stop(sprintf("the ledger's lock \"%s\" has been held for %d s; if no R process is using it, delete it",
                   lock, timeout), call. = FALSE)
    }
    Sys.sleep(0.005)
  }
}

ledger_unlock <- function(lock) unlink(lock, recursive = TRUE)

process_alive <- function(pid) {
  if (is.na(pid)) return(FALSE)
  if (pid == Sys.getpid()) return(TRUE)
  isTRUE(tools::pskill(pid, 0L))
}
