// The main window's entry: each screen wires itself in this order, the frame's polls last, as
// they publish the first status to every screen already listening.
import * as frame from './frame.js';
import * as setup from './setup.js';
import * as pairing from './pairing.js';
import * as general from './settings_general.js';
import * as devices from './devices.js';
import * as security from './security.js';
import * as clip from './clip_tab.js';
import * as choices from './settings_choices.js';
import * as folderSync from './sync_tab.js';
import * as files from './files_tab.js';
import * as web from './web_tab.js';
import * as usage from './usage_tab.js';
import * as account from './settings_account.js';
import * as help from './settings_help.js';
import * as report from './report_dialog.js';
import * as frameStatus from './frame_status.js';

frame.init();
setup.init();
pairing.init();
general.init();
devices.init();
security.init();
clip.init();
choices.init();
folderSync.init();
files.init();
web.init();
usage.init();
account.init();
help.init();
report.init();
frameStatus.start();
