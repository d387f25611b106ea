"""Roles of the accounts, kept in the database's own tables: `role` names them (admin, user,
guest), `uinr` gives each user one, and `rina` gives each role its rights from `auth` ("r", "w"
or "rw"). "admin" may do everything; the others what their rights allow."""
RIGHTS = {"admin": "rw", "user": "rw", "guest": "r"}
ADMIN = "admin"


class Roles:
    def __init__(self, db):
        self.db = db

    def setup(self):
        """Gives every role its rights, once: an administrator may have changed them since."""
        if self.db.execute("SELECT COUNT(*) FROM rina", [])[0][0]:
            return
        for role, rights in RIGHTS.items():
            self.db.execute("INSERT INTO rina (RID, AID) SELECT role.RID, auth.AID FROM role, auth "
                            "WHERE role.ROLE = ? AND auth.AUTH = ?", [role, rights])

    def of(self, user):
        """(role, rights) of the account named exactly `user`; ("", "") for none."""
        rows = self.db.execute(
            "SELECT role.ROLE, COALESCE(group_concat(auth.AUTH, ''), '') FROM user "
            "JOIN uinr ON uinr.UID = user.UID "
            "JOIN role ON role.RID = uinr.RID "
            "LEFT JOIN rina ON rina.RID = role.RID LEFT JOIN auth ON auth.AID = rina.AID "
            "WHERE user.USER = ? AND uinr.ID = (SELECT MAX(ID) FROM uinr WHERE UID = user.UID) "
            "GROUP BY role.ROLE", [user])
        return rows[0] if rows else ("", "")

    @staticmethod
    def require(role):
        if role not in RIGHTS:
            raise ValueError(f"unknown role {role!r}; roles: {sorted(RIGHTS)}")

    def grant(self, user, role):
        """Gives the account named exactly `user` the role; the newest grant is the one in force."""
        self.require(role)
        found = self.db.execute("SELECT UID FROM user WHERE USER = ?", [user])
        if not found:
            raise LookupError(f"no account {user!r}")
        uid = found[0][0]
        self.db.execute("INSERT INTO uinr (UID, RID) SELECT ?, RID FROM role WHERE ROLE = ?", [uid, role])
        self.db.execute("DELETE FROM uinr WHERE UID = ? AND ID < (SELECT MAX(ID) FROM uinr WHERE UID = ?)",
                        [uid, uid])
        return f"{user} is {role}"
