'use strict';
// Business-record methods (accounting and CRM). Every other method of theirs
// answers the stand-in's default, {"method","args"}, so a test sees what
// arrived.
const ok = (data) => ({ success: true, data });

module.exports = {
  // The contact summary is a text.
  'crm-contacts-summary': (ctx) => ok(`contacts of ${ctx.args[0] || 'every business'}: 2`),
  // The Team workspace reads id, name and isPersonal of each business.
  'crm-businesses-list': () =>
    ok([
      { name: 'Personal', id: 'personal', isPersonal: true },
      { name: 'Shop', id: 'b1', isPersonal: false },
    ]),
};
