// CWorkerTemplate: the server's side of its worker template, the process
// conversion workers are forked from.
//
// Starting a worker from the program file costs an exec, the libraries'
// loading and relocation and FreeImage's set-up: milliseconds of CPU that a
// busy server takes from its conversions. The template pays them once. It
// is spawned as a worker would be (empty environment, no descriptor of the
// server's), initialises FreeImage, and then only forks: it is never sent a
// source or anything else a client chose, so it holds nothing a worker
// could learn about another conversion. It makes the network, IPC and
// mount namespaces its workers share (worker_privileges.h says why that is
// safe); each forked worker confines itself (bounds, a user namespace of
// its own, user, filter) before it is sent its source.
//
// Forked workers are this process's children: the template clones each
// with CLONE_PARENT, so that its parent is this process from the start (a
// sanitizer build's template, or one with more than one thread, forks twice
// instead and the middle process exits, so that the worker passes to this
// process, made a child subreaper). The server then kills, waits for and
// classifies a forked worker as it did a spawned one, and its pid can't be
// reused before the server has reaped it. Nothing forked outlives its
// parent: a middle process dies with the template, a worker with the server
// (the kernel's parent-death signal), and what a template killed mid-fork
// passed to this process unowned is reaped with it.
//
// Every worker forked from one template shares its address layout (the
// libraries, the heap and the stack at the same places): a worker that
// leaks an address learns where they are in its siblings. That is the
// known cost of forking instead of starting afresh; the filter, the
// bounds and one source per worker still hold for each.
//
// Used by one thread (the spawner's).
#pragma once

#include <memory>
#include <string>

#include "imagehost/workers/worker_cgroup.h"
#include "imagehost/workers/worker_process.h"
#include "imagehost/workers/worker_settings.h"

namespace NImageHost {

class CWorkerTemplate {
 public:
  // cgroups: where each worker is put as soon as it is forked, or null
  // (worker_cgroup.h).
  CWorkerTemplate(std::string program, SWorkerSettings settings,
                  std::shared_ptr<const CWorkerCgroups> cgroups);
  // Kills and reaps the template; the workers forked from it are the
  // caller's and go when their owners do.
  ~CWorkerTemplate();
  CWorkerTemplate(const CWorkerTemplate&) = delete;
  CWorkerTemplate& operator=(const CWorkerTemplate&) = delete;

  // A newly forked worker (it may still be confining itself: see
  // CWorkerProcess::Greeted). Starts the template first if there is none;
  // a template found dead is replaced once. Null, with *error, if no worker
  // can be made now.
  std::unique_ptr<CWorkerProcess> Fork(std::string* error);

 private:
  bool Start(std::string* error);
  // One fork from the running template; false, with *error, if it failed
  // (the template is then killed, reaped and forgotten).
  bool ForkOnce(std::unique_ptr<CWorkerProcess>* worker, std::string* error);
  void Discard(const std::string& why, std::string* error);

  const std::string m_program;
  const SWorkerSettings m_settings;
  const std::shared_ptr<const CWorkerCgroups> m_cgroups;
  std::unique_ptr<CWorkerProcess> m_template;  // null until started, or once found dead
};

}  // namespace NImageHost
