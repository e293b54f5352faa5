// Runs a table of cases through one check; a failure names the case it came from.

function table(cases, check) {
  for (const c of cases) {
    try {
      check(c);
    } catch (e) {
      e.message = `case ${JSON.stringify(c.name || c)}: ${e.message}`;
      throw e;
    }
  }
}

export { table };
