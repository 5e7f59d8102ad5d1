// The part of a terminal's line discipline a shell on pipes lacks, done here instead: cooked input
// (a line is edited with erase, kill and Ctrl-C and reaches the shell on Enter, echoed as typed) and
// output newlines turned into carriage return plus newline. Escape sequences (arrow keys and the
// like) have no meaning for a line on a pipe and are dropped. Runs on the host's event loop.

const ESC = '\x1b';

export class LineDiscipline {
  constructor({ write, echo, interrupt, endInput }) {
    this.write = write;          // text for the shell's stdin
    this.echo = echo;            // text shown in the terminal
    this.interrupt = interrupt;  // Ctrl-C: signal the shell's group
    this.endInput = endInput;    // Ctrl-D on an empty line
    this.line = '';
    this.escape = '';
  }

  input(data) {
    for (const ch of data) {
      if (this.escape) {
        this.escape += ch;
        // CSI and SS3 sequences end with a letter or '~'; other escapes are two characters.
        const csi = this.escape.length > 1 && (this.escape[1] === '[' || this.escape[1] === 'O');
        if (!csi ? this.escape.length >= 2 : this.escape.length > 2 && /[@-~]/.test(ch)) this.escape = '';
        continue;
      }
      if (ch === ESC) this.escape = ch;
      else if (ch === '\r' || ch === '\n') {
        this.echo('\r\n');
        this.write(this.line + '\n');
        this.line = '';
      } else if (ch === '\x7f' || ch === '\b') {
        if (this.line) {
          this.line = [...this.line].slice(0, -1).join('');
          this.echo('\b \b');
        }
      } else if (ch === '\x15') {
        this.echo('\b \b'.repeat([...this.line].length));
        this.line = '';
      } else if (ch === '\x03') {
        this.line = '';
        this.echo('^C\r\n');
        this.interrupt();
      } else if (ch === '\x04') {
        if (this.line === '') this.endInput();
      } else if (ch >= ' ' || ch === '\t') {
        this.line += ch;
        this.echo(ch);
      }
    }
  }
}

// Output post-processing: a newline not already after a carriage return gets one.
export function outputNewlines(text) {
  return text.replace(/(?<!\r)\n/g, '\r\n');
}
