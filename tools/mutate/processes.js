// The processes of a run: commands in process groups of their own, the ending
// of whatever a worker started, and the CPUs the run may use.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');

// The process groups of the commands that run now, by their leaders' ids.
const running = new Set();

// Kills a process group; one that has ended already is no error.
function killGroup(pid) {
    try {
        process.kill(-pid, 'SIGKILL');
    } catch {
        // already gone
    }
}

// Runs a command in a process group of its own, killed when it outlasts
// timeoutMs; resolves with { code, out, timedOut }.
function sh(cmd, args, { cwd, env, timeoutMs = 600000 } = {}) {
    return new Promise((resolve) => {
        const child = spawn(cmd, args, { cwd, env: env || process.env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
        running.add(child.pid);
        const out = [];
        let timedOut = false;
        const keep = (d) => {
            out.push(d);
            if (out.length > 4000) out.splice(0, 1000);
        };
        child.stdout.on('data', keep);
        child.stderr.on('data', keep);
        const timer = setTimeout(() => {
            timedOut = true;
            killGroup(child.pid);
        }, timeoutMs);
        child.on('error', (e) => {
            clearTimeout(timer);
            running.delete(child.pid);
            resolve({ code: -1, out: String(e), timedOut });
        });
        child.on('close', (code) => {
            clearTimeout(timer);
            running.delete(child.pid);
            // What the group left behind: launchers a killed suite had started.
            killGroup(child.pid);
            resolve({ code, out: Buffer.concat(out).toString('utf8'), timedOut });
        });
    });
}

// Kills the groups of every command that runs now.
function endRunning() {
    for (const pid of running) killGroup(pid);
    running.clear();
}

// The network namespace of a process, as /proc names it, or null.
function netnsOf(pid) {
    try {
        return fs.readlinkSync(`/proc/${pid}/ns/net`);
    } catch {
        return null;
    }
}

// Kills every process in the network namespace but this one, unless it is
// this process's own; returns how many it killed. What a worker's suites
// started and then left (a wineserver, a launcher whose group was left) is
// found there, whoever its parent is now.
function killNamespace(ns) {
    if (!ns || ns === netnsOf('self')) return 0;
    let killed = 0;
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        if (Number(pid) === process.pid || netnsOf(pid) !== ns) continue;
        try {
            process.kill(Number(pid), 'SIGKILL');
            killed++;
        } catch {
            // ended meanwhile
        }
    }
    return killed;
}

// The number of CPUs in a list such as /proc's Cpus_allowed_list ("0-3,8").
function cpuListCount(list) {
    let count = 0;
    for (const part of list.trim().split(',')) {
        const m = /^(\d+)(?:-(\d+))?$/.exec(part.trim());
        if (m) count += m[2] === undefined ? 1 : Number(m[2]) - Number(m[1]) + 1;
    }
    return count;
}

// The CPUs this process may run on (its affinity, as taskset sets it), not
// the machine's count.
function usableCpus() {
    if (typeof os.availableParallelism === 'function') return os.availableParallelism();
    try {
        const m = /^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
        if (m && cpuListCount(m[1]) > 0) return cpuListCount(m[1]);
    } catch {
        // not Linux
    }
    const r = spawnSync('nproc', [], { encoding: 'utf8' });
    return r.status === 0 && Number(r.stdout) > 0 ? Number(r.stdout) : os.cpus().length;
}

module.exports = { running, sh, killGroup, endRunning, netnsOf, killNamespace, cpuListCount, usableCpus };
