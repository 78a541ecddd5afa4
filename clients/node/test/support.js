// What the client tests share: the simulated program, its scenarios, and a look into JPEG headers.
import { chmodSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The test command passes the built program; a tree built by hand has it in build/bin.
export const sim =
  process.env.SHARECAP_SIM ??
  fileURLToPath(new URL('../../../build/bin/sharecap-sim', import.meta.url));

export const declined = {
  domain: 'com.apple.ScreenCaptureKit.SCStreamErrorDomain',
  code: -3801,
  description: 'The user declined.',
};
export const failure = {
  domain: 'com.apple.ScreenCaptureKit.SCStreamErrorDomain',
  code: -3805,
  description: 'La capture a échoué.',
};

export function tempDir() {
  return mkdtempSync(join(tmpdir(), 'sharecap-node-test-'));
}

// The environment that makes the simulated service play `scenario`.
export function scenarioEnv(scenario) {
  const path = join(tempDir(), 'scenario.json');
  writeFileSync(path, JSON.stringify(scenario));
  return { ...process.env, SHARECAP_SIM_SCENARIO: path };
}

// The width and height in a JPEG's start-of-frame marker.
export function jpegSize(jpeg) {
  for (let at = 2; at + 9 < jpeg.length; ) {
    if (jpeg[at] !== 0xff) return null;
    const marker = jpeg[at + 1];
    if (marker >= 0xc0 && marker <= 0xc2) {
      return { width: jpeg.readUInt16BE(at + 7), height: jpeg.readUInt16BE(at + 5) };
    }
    at += 2 + jpeg.readUInt16BE(at + 2);
  }
  return null;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Why a test is left out on Windows (where the suite runs on sharecap-win-sim.exe): its stand-in
// programs are POSIX shell scripts, or it sends POSIX signals; false elsewhere.
export const posixOnly = process.platform === 'win32' && 'stand-in shell scripts and POSIX signals';

// The program's file name on this platform, as the client looks for it on PATH.
export const programName = process.platform === 'win32' ? 'sharecap.exe' : 'sharecap';

// A stand-in program of the tests' own: a shell script.
export function script(text) {
  const path = join(tempDir(), 'program');
  writeFileSync(path, `#!/bin/sh\n${text}\n`);
  chmodSync(path, 0o755);
  return path;
}

// A shell command that leaves a descendant holding the script's standard output and error for
// 30 s, and a function that ends it (for t.after).
export function descendant() {
  const pidFile = join(tempDir(), 'descendant.pid');
  const command = `sh -c 'echo $$ > ${pidFile}; exec sleep 30' &`;
  const end = () => {
    try {
      process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGKILL');
    } catch {
      // never started, or gone
    }
  };
  return { command, end };
}
